// Dials that depend on which address they use: a socket on the unspecified
// address answers from the address the client dialled (a second loopback
// address, and IPv6 loopback), and a list of addresses is tried in order,
// a quarter second apart, no more than eight of them.
#include <algorithm>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>

#include "support.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Checks which addresses a dial uses, as seen from both ends. The first test binds a server
// through wildcard_config, which leaves the bind addresses at their default, and compares the
// remote address each end reports with the one that was dialled or bound. The second gives a dial
// nothing but silent sockets and records when each of them first hears from it. Its receives run
// detached and write into local variables, so they have to be cancelled and drained before the
// coroutine returns.
EndpointConfig wildcard_config() {
    EndpointConfig c(SecretKey::generate());
    c.handshake_timeout = 3s;  // a reply from the wrong address is never heard
    return c;
}

TEST(TransportDialAddress, WildcardSocketsReplyFromTheAddressDialled) {
    Pool pool;
    auto server = Endpoint::bind(pool.io.get_executor(), wildcard_config());
    ASSERT_TRUE(server.bound_sockets().front().address().is_unspecified());
    auto client = Endpoint::bind(pool.io.get_executor(), loopback_config());
    const auto port4 = server.bound_sockets().front().port();
    pool.run([&]() -> asio::awaitable<void> {
        const UdpEndpoint second(asio::ip::make_address("127.0.0.2"), port4);
        EndpointAddr target{server.node_id(), {second}};
        auto [c, s] = co_await (client.connect(target) && accept_one(server));
        EXPECT_EQ(c.remote_address(), second);
        EXPECT_EQ(s.remote_address(), client.bound_sockets().front());
        auto out = co_await c.open_uni();
        co_await out.write_all(bytes_of("via the second address"));
        co_await out.finish();
        auto in = co_await s.accept_uni();
        EXPECT_EQ(co_await in.read_to_end(64), bytes_of("via the second address"));
    }());

    // The IPv4 half has run in full by now, so a skip here drops only the IPv6 half.
    if (server.bound_sockets().size() < 2) GTEST_SKIP() << "no IPv6 socket on this machine";
    EndpointConfig v6(SecretKey::generate());
    v6.bind = {UdpEndpoint(asio::ip::make_address("::1"), 0)};
    // Declared outside the try block, as it must live on through the second run.
    Endpoint client6;
    try {
        client6 = Endpoint::bind(pool.io.get_executor(), std::move(v6));
    } catch (const Error&) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    pool.run([&]() -> asio::awaitable<void> {
        // The second socket is the IPv6 one and has a port of its own, so the port used above
        // would not reach it.
        const UdpEndpoint loop6(asio::ip::make_address("::1"), server.bound_sockets()[1].port());
        EndpointAddr target{server.node_id(), {loop6}};
        auto [c, s] = co_await (client6.connect(target) && accept_one(server));
        EXPECT_EQ(c.remote_address(), loop6);
        EXPECT_EQ(s.remote_address(), client6.bound_sockets().front());
    }());
}

TEST(TransportDialAddress, AddressesAreTriedInOrderAQuarterSecondApartAtMostEight) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    // Two more than the limit, so the sockets at index 8 and 9 must hear nothing.
    constexpr std::size_t kSilent = 10;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> silent;
    EndpointAddr target{SecretKey::generate().public_key(), {}};
    for (std::size_t i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<asio::ip::udp::socket>(
            pool.io, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)));
        target.direct_addresses.insert(silent.back()->local_endpoint());
    }
    // The addresses are tried in the set's order.
    std::sort(silent.begin(), silent.end(),
              [](const auto& x, const auto& y) { return x->local_endpoint() < y->local_endpoint(); });
    pool.run([&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        // Time from the start of the dial to the first datagram at each socket; it stays empty
        // where none arrives.
        std::vector<std::optional<std::chrono::steady_clock::duration>> first(kSilent);
        auto listen = [&](std::size_t i) -> asio::awaitable<void> {
            std::array<std::uint8_t, 2048> buf{};
            UdpEndpoint from;
            boost::system::error_code ec;
            co_await silent[i]->async_receive_from(asio::buffer(buf), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
            // A cancelled receive ends with an error and must not count as an attempt.
            if (!ec) first[i] = std::chrono::steady_clock::now() - start;
        };
        for (std::size_t i = 0; i < kSilent; ++i) {
            // All receives are started before the dial, so that none of the waiting is added to
            // the measured times.
            asio::co_spawn(silent[i]->get_executor(), listen(i), asio::detached);
        }
        DialOptions opts;
        // The eighth attempt starts only after 7 times 250 ms, or 1.75 s. For it to be heard at
        // all, this 1 s has to count for each attempt and not for the dial as a whole.
        opts.handshake_timeout = 1s;
        std::string err;
        try {
            co_await a.connect(target, opts);
        } catch (const Error& e) {
            err = e.what();
        }
        EXPECT_EQ(err, "handshake timed out");
        for (auto& s : silent) s->cancel();
        // Gives the cancelled receives time to finish while the buffers, first and listen still
        // exist.
        co_await sleep_for(50ms);
        for (std::size_t i = 0; i < kSilent; ++i) {
            if (i < kMaxDialAddresses) {
                EXPECT_TRUE(first[i].has_value()) << "address " << i << " was never tried";
                // Timers never fire early: attempt i cannot start sooner.
                if (first[i]) {
                    // Only the lower bound is checked, as a busy machine may be late. For index 3
                    // it is 750 ms less 5 ms of tolerance, so 745 ms.
                    EXPECT_GE(*first[i], kDialStagger * static_cast<int>(i) - 5ms) << "address " << i;
                }
            } else {
                EXPECT_FALSE(first[i].has_value()) << "address " << i << " beyond the limit was tried";
            }
        }
    }());
}

}  // namespace
}  // namespace nimbrel::transport::test
