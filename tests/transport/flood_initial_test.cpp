// Half-open connections: a flood of forged Initials (well-formed headers,
// random contents, every one a new connection id) from a loopback socket
// while a real client dials. The forged attempts get bounded state, the
// rest an address check (Retry) they cannot answer, and the real dial
// proves its address and connects. Attempts that fail at once still count
// toward the check, however fast the application accepts them.
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>

#include "support.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A 1,200-byte QUIC v1 Initial whose header parses and whose payload is noise.
std::vector<std::uint8_t> forged_initial(std::mt19937_64& rng) {
    std::vector<std::uint8_t> p(1200);
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    p[0] = 0xc3;  // long header, fixed bit, Initial, 4-byte packet number
    p[1] = 0; p[2] = 0; p[3] = 0; p[4] = 1;
    p[5] = 16;  // destination id: bytes 6..21, random
    p[22] = 8;  // source id: bytes 23..30
    p[31] = 0;  // no token
    const std::size_t rest = p.size() - 34;
    p[32] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
    p[33] = static_cast<std::uint8_t>(rest & 0xff);
    return p;
}

TEST(TransportFlood, ForgedInitialsGetBoundedStateAndARealDialStillConnects) {
    Pool pool;
    auto server_cfg = loopback_config();
    const auto per_source = server_cfg.retry_per_source;
    const auto cap = server_cfg.max_handshakes;
    auto server = Endpoint::bind(pool.io.get_executor(), std::move(server_cfg));
    auto client = Endpoint::bind(pool.io.get_executor(), loopback_config());
    asio::ip::udp::socket flooder(pool.io, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    pool.run([&]() -> asio::awaitable<void> {
        // The worst application: it accepts every attempt at once.
        bool stop = false;
        std::size_t most_held = 0;
        auto accept_all = [&]() -> asio::awaitable<void> {
            while (!stop) {
                Incoming inc;
                try {
                    inc = co_await server.accept();
                } catch (const Error&) {
                    co_return;
                }
                asio::co_spawn(co_await asio::this_coro::executor,
                               [](Incoming inc) -> asio::awaitable<void> {
                                   try {
                                       auto c = co_await inc.accept();
                                       co_await c.closed();
                                   } catch (const Error&) {
                                   }
                               }(std::move(inc)),
                               asio::detached);
            }
        };
        std::size_t retries = 0;
        auto count_answers = [&]() -> asio::awaitable<void> {
            std::array<std::uint8_t, 2048> buf{};
            UdpEndpoint from;
            for (;;) {
                boost::system::error_code ec;
                auto n = co_await flooder.async_receive_from(
                    asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                if (n > 0 && (buf[0] & 0xf0) == 0xf0) ++retries;  // long header, type Retry
            }
        };
        // 2,000 forged Initials in 20 bursts, 25 ms apart.
        auto flood = [&]() -> asio::awaitable<void> {
            std::mt19937_64 rng(16);
            for (int burst = 0; burst < 20; ++burst) {
                for (int i = 0; i < 100; ++i) {
                    auto pkt = forged_initial(rng);
                    co_await flooder.async_send_to(asio::buffer(pkt), server.bound_sockets().front(),
                                                   asio::use_awaitable);
                }
                const auto counts = co_await server.attempt_counts();
                most_held = std::max(most_held, counts.incoming_waiting + counts.incoming_handshaking);
                co_await sleep_for(25ms);
            }
        };
        auto real_dial = [&]() -> asio::awaitable<Connection> {
            co_await sleep_for(150ms);  // well into the flood
            co_return co_await client.connect(addr_of(server));
        };
        asio::co_spawn(co_await asio::this_coro::executor, accept_all(), asio::detached);
        asio::co_spawn(co_await asio::this_coro::executor, count_answers(), asio::detached);
        auto conn = co_await (flood() && real_dial());
        EXPECT_EQ(conn.remote_node_id(), server.node_id());
        auto out = co_await conn.open_uni();
        co_await out.write_all(bytes_of("through the flood"));
        co_await out.finish();

        // Forged attempts from one address hold no more than that address's
        // share before the address check, and never more than the cap.
        EXPECT_LE(most_held, per_source + 1);
        EXPECT_LE(most_held, cap);
        EXPECT_GT(retries, 1000u) << "the flood was not answered with address checks";
        stop = true;
        flooder.cancel();
        co_await server.close();
    }());
}

// Forged Initials one at a time, each accepted and failed (the library
// cannot read it) before the next is sent, so that none is still waiting or
// handshaking when the next arrives: after retry_per_source of them, the
// address gets Retries, not more connections.
TEST(TransportFlood, AttemptsThatFailAtOnceStillCountTowardTheAddressCheck) {
    Pool pool;
    auto server_cfg = loopback_config();
    server_cfg.retry_per_source = 4;
    auto server = Endpoint::bind(pool.io.get_executor(), std::move(server_cfg));
    asio::ip::udp::socket flooder(pool.io, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    pool.run([&]() -> asio::awaitable<void> {
        std::atomic<std::size_t> accepted{0}, retries{0}, failed{0};
        auto accept_all = [&]() -> asio::awaitable<void> {
            for (;;) {
                Incoming inc;
                try {
                    inc = co_await server.accept();
                } catch (const Error&) {
                    co_return;
                }
                ++accepted;
                try {
                    co_await inc.accept();
                } catch (const Error&) {
                    ++failed;
                }
            }
        };
        auto count_retries = [&]() -> asio::awaitable<void> {
            std::array<std::uint8_t, 2048> buf{};
            UdpEndpoint from;
            for (;;) {
                boost::system::error_code ec;
                auto n = co_await flooder.async_receive_from(
                    asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                if (n > 0 && (buf[0] & 0xf0) == 0xf0) ++retries;
            }
        };
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, accept_all(), asio::detached);
        asio::co_spawn(ex, count_retries(), asio::detached);
        auto until = [&](auto done) -> asio::awaitable<bool> {
            for (int i = 0; i < 500 && !done(); ++i) co_await sleep_for(10ms);
            co_return done();
        };
        std::mt19937_64 rng(5);
        const auto target = server.bound_sockets().front();
        for (std::size_t i = 1; i <= 4; ++i) {
            auto pkt = forged_initial(rng);
            co_await flooder.async_send_to(asio::buffer(pkt), target, asio::use_awaitable);
            EXPECT_TRUE(co_await until([&] { return failed.load() == i; })) << "forged attempt " << i;
            const auto counts = co_await server.attempt_counts();
            EXPECT_EQ(counts.incoming_waiting + counts.incoming_handshaking, 0u) << "forged attempt " << i;
        }
        EXPECT_EQ(retries.load(), 0u) << "an address check before the address's share was used";
        for (int i = 0; i < 4; ++i) {
            auto pkt = forged_initial(rng);
            co_await flooder.async_send_to(asio::buffer(pkt), target, asio::use_awaitable);
        }
        EXPECT_TRUE(co_await until([&] { return retries.load() == 4; }))
            << "answered with " << retries.load() << " address checks";
        EXPECT_EQ(accepted.load(), 4u) << "attempts admitted after the address's share";
        flooder.cancel();
        co_await server.close();
    }());
}

}  // namespace
}  // namespace nimbrel::transport::test
