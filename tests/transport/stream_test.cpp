// Streams on one connection: many at once, large messages both ways, and the
// ends of a stream (FIN, reset, stop) as the other side sees them.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport::test {
namespace {

template <typename T>
asio::awaitable<std::string> error_of(asio::awaitable<T> task) {
    try {
        co_await std::move(task);
    } catch (const Error& e) {
        co_return e.what();
    }
    co_return "";
}

TEST(TransportStreams, ThousandConcurrentBidirectionalStreams) {
    Pair p;
    constexpr int kStreams = 1000;
    p.pool.run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The server echoes every stream back, each in a task of its own.
        auto serve = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kStreams; ++i) {
                auto s = co_await p.server.accept_bi();
                asio::co_spawn(ex, [](BiStream s) -> asio::awaitable<void> {
                    auto data = co_await s.recv.read_to_end(1 << 16);
                    co_await s.send.write_all(data);
                    co_await s.send.finish();
                }(std::move(s)), asio::detached);
            }
        };
        std::atomic<int> ok{0};
        auto one = [&](int i) -> asio::awaitable<void> {
            auto s = co_await p.client.open_bi();
            auto msg = bytes_of("stream " + std::to_string(i));
            co_await s.send.write_all(msg);
            co_await s.send.queue_finish();
            if (co_await s.recv.read_to_end(1 << 16) == msg) ++ok;
        };
        asio::co_spawn(ex, serve(), asio::detached);
        std::vector<std::future<void>> all;
        for (int i = 0; i < kStreams; ++i) all.push_back(asio::co_spawn(ex, one(i), asio::use_future));
        while (ok.load() < kStreams) {
            co_await sleep_for(10ms);
            bool failed = false;
            for (auto& f : all) {
                if (f.wait_for(0s) == std::future_status::ready) {
                    try {
                        f.get();
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << e.what();
                        failed = true;
                    }
                    f = std::async(std::launch::deferred, [] {});
                    f.wait();
                }
            }
            if (failed) break;
        }
        EXPECT_EQ(ok.load(), kStreams);
    }());
}

TEST(TransportStreams, LargeMessageBothWaysArrivesIntact) {
    Pair p;
    constexpr std::size_t kSize = 64u << 20;
    const auto up = random_bytes(kSize, 1);
    const auto down = random_bytes(kSize, 2);
    p.pool.run([&]() -> asio::awaitable<void> {
        auto client_side = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            auto s = co_await p.client.open_bi();
            std::vector<std::uint8_t> got(kSize);
            // Write and read at once: neither side may wait for the other's whole message.
            auto writer = [&]() -> asio::awaitable<void> {
                co_await s.send.write_all(up);
                co_await s.send.finish();
            };
            co_await (writer() && s.recv.read_exact(got));
            co_return got;
        };
        auto server_side = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            auto s = co_await p.server.accept_bi();
            std::vector<std::uint8_t> got(kSize);
            auto writer = [&]() -> asio::awaitable<void> {
                co_await s.send.write_all(down);
                co_await s.send.finish();
            };
            co_await (writer() && s.recv.read_exact(got));
            co_return got;
        };
        auto [at_client, at_server] = co_await (client_side() && server_side());
        EXPECT_EQ(blake3_of(at_server), blake3_of(up));
        EXPECT_EQ(blake3_of(at_client), blake3_of(down));
    }(), 120s);
}

TEST(TransportStreams, EndsOfAStreamAreSeenByThePeer) {
    Pair p;
    p.pool.run([&]() -> asio::awaitable<void> {
        // FIN: the reader gets every byte, then the end; an exact read past it fails.
        {
            auto s = co_await p.client.open_uni();
            co_await s.write_all(bytes_of("abc"));
            co_await s.finish();
            auto r = co_await p.server.accept_uni();
            std::array<std::uint8_t, 3> three{};
            co_await r.read_exact(three);
            std::array<std::uint8_t, 1> more{};
            EXPECT_EQ(co_await error_of(r.read_exact(more)), "stream finished early");
        }
        // Reset: the reader fails with the code.
        {
            auto s = co_await p.client.open_uni();
            co_await s.write_all(bytes_of("partial"));
            s.reset(42);
            auto r = co_await p.server.accept_uni();
            std::string err;
            for (int i = 0; i < 100 && err.empty(); ++i) {
                std::array<std::uint8_t, 64> buf{};
                err = co_await error_of(r.read_some(buf));
            }
            EXPECT_EQ(err, "stream reset by peer: code 42");
        }
        // Stop: the writer learns the code and its writes fail.
        {
            auto s = co_await p.client.open_bi();
            co_await s.send.write_all(bytes_of("x"));
            auto peer = co_await p.server.accept_bi();
            std::array<std::uint8_t, 1> x{};
            co_await peer.recv.read_exact(x);
            peer.recv.stop(7);
            const std::vector<std::uint8_t> big(1 << 20, 1);
            auto err = co_await error_of(s.send.write_all(big));
            if (err.empty()) err = co_await error_of(s.send.finish());
            EXPECT_EQ(err, "stream stopped by peer: code 7");
        }
    }());
}

// A reader that takes a one-way stream's bytes exactly, and drops it with
// its end already arrived but never read, still gives the peer its stream
// back: far more streams than the peer limit pass one after another.
TEST(TransportStreams, OneWayStreamsReadExactlyAndDroppedAreGivenBack) {
    Pair p;
    p.pool.run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 600; ++i) {
            auto s = co_await p.client.open_uni();
            co_await s.write_all(bytes_of("abc"));
            co_await s.finish();
            auto r = co_await p.server.accept_uni();
            std::array<std::uint8_t, 3> three{};
            co_await r.read_exact(three);
            // Give the end time to arrive before the reader lets go.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await pause.async_wait(asio::use_awaitable);
        }
    }(), 60s);
}

TEST(TransportStreams, ProtocolHalvesCarryFramesAndDroppedConnectionStillDelivers) {
    Pair p;
    p.pool.run([&]() -> asio::awaitable<void> {
        {
            auto conn = p.client;
            auto send = to_protocol(co_await conn.open_uni());
            co_await send->write_all(bytes_of("queued then dropped"));
            co_await send->finish();
        }
        // Every client handle is gone now: the connection closes only after
        // the peer acknowledged what was queued.
        p.client = Connection();
        auto recv = to_protocol(co_await p.server.accept_uni());
        std::vector<std::uint8_t> got(19);
        co_await recv->read_exact(got);
        EXPECT_EQ(got, bytes_of("queued then dropped"));
        std::array<std::uint8_t, 1> one{};
        EXPECT_EQ(co_await recv->read_some(one), 0u);
        auto info = co_await p.server.closed();
        EXPECT_EQ(info.kind, CloseInfo::Kind::application);
        EXPECT_EQ(info.code, 0u);
    }());
}

// A bidirectional stream whose receive half is dropped early (the answer is
// not wanted) still delivers what its send half queued, and its end.
TEST(TransportStreams, DroppingTheReceiveHalfKeepsTheSendHalfWorking) {
    Pair p;
    p.pool.run([&]() -> asio::awaitable<void> {
        auto s = co_await p.client.open_bi();
        co_await s.send.write_all(bytes_of("first"));
        { auto unwanted = std::move(s.recv); }
        co_await sleep_for(20ms);
        co_await s.send.write_all(bytes_of(" second"));
        co_await s.send.queue_finish();
        auto got = co_await p.server.accept_bi();
        asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
        auto r = co_await (got.recv.read_to_end(64) || limit.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 0u) << "the end of the stream never arrived";
        if (r.index() != 0) co_return;
        const auto& data = std::get<0>(r);
        EXPECT_EQ(std::string(data.begin(), data.end()), "first second");
    }());
}

}  // namespace
}  // namespace nimbrel::transport::test

namespace nimbrel::transport::test {
namespace {

// The reason a peer gives for its close reaches results and logs as valid
// UTF-8: what is not becomes U+FFFD, byte by byte.
TEST(TransportClose, PeersReasonIsCheckedAsText) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"going away \xC3\xA9", "going away \xC3\xA9"},
        {"\xFF\xFE" "bad", fffd + fffd + "bad"},
        {"caf\xC3", "caf" + fffd},
        {"\xC0\xAF", fffd + fffd},
        {"\xED\xA0\x80!", fffd + fffd + fffd + "!"},
    };
    for (const auto& [sent, seen] : cases) {
        Pair p;
        p.client.close(7, sent);
        const auto info = p.pool.run(p.server.closed());
        EXPECT_EQ(info.reason, seen);
        EXPECT_EQ(info.text, "closed by peer: code 7 (" + seen + ")");
    }
}

}  // namespace
}  // namespace nimbrel::transport::test
