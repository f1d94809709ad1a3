// How the end of a stream reaches its reader and writer as a value: the kind
// (reset, stopped, closed), the application code and who did it, for the
// peer's reset, the peer's stop, a close of the connection, and this side's
// own reset and stop.
#include "support.hpp"
#include "nimbrel/transport/protocol_stream.hpp"

namespace nimbrel::transport {
// Readable failures.
void PrintTo(const StreamError& e, std::ostream* os) {
    static const char* const kinds[] = {"reset", "stopped", "closed"};
    *os << kinds[static_cast<int>(e.kind)] << " code " << e.code << (e.by_peer ? " by peer" : " by us");
}
}  // namespace nimbrel::transport

namespace nimbrel::transport::test {
namespace {

using Kind = StreamError::Kind;

// The stream error the task ends with; a task that ends otherwise is a failure.
template <typename T>
asio::awaitable<std::optional<StreamError>> stream_error_of(asio::awaitable<T> task) {
    try {
        co_await std::move(task);
    } catch (const StreamFailed& e) {
        co_return e.error();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "failed without a stream error: " << e.what();
        co_return std::nullopt;
    }
    ADD_FAILURE() << "did not fail";
    co_return std::nullopt;
}

// The text of the failure, for the cases that check it too.
template <typename T>
asio::awaitable<std::string> text_of(asio::awaitable<T> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        co_return e.what();
    }
    co_return "";
}

// A small stream window, so that a writer of more than 64 KiB to a peer that
// does not read is held by flow control and still waits when the peer acts.
struct SmallWindowPair {
    static EndpointConfig config() {
        auto c = loopback_config();
        c.stream_window = 64 * 1024;
        c.max_stream_window = 64 * 1024;
        return c;
    }
    Pool pool;
    Endpoint a = Endpoint::bind(pool.io.get_executor(), config());
    Endpoint b = Endpoint::bind(pool.io.get_executor(), config());
    Connection client, server;
    SmallWindowPair() {
        pool.run([this]() -> asio::awaitable<void> {
            auto [c, s] = co_await (a.connect(addr_of(b)) && accept_one(b));
            client = c;
            server = s;
        }());
    }
};

const std::vector<std::uint8_t> kMoreThanTheWindow(256 * 1024, 1);

TEST(TransportStreamErrors, PeersResetReachesTheReaderWithItsCode) {
    for (const std::uint64_t code : {0ull, 42ull, (1ull << 62) - 1}) {
        Pair p;
        p.pool.run([&]() -> asio::awaitable<void> {
            auto s = co_await p.client.open_uni();
            co_await s.write_all(bytes_of("partial"));
            s.reset(code);
            auto r = co_await p.server.accept_uni();
            // The data may or may not be read before the reset arrives; the
            // reset is what ends the reads.
            auto read_until_failure = [&]() -> asio::awaitable<void> {
                std::array<std::uint8_t, 64> buf{};
                for (;;) co_await r.read_some(buf);
            };
            auto err = co_await stream_error_of(read_until_failure());
            EXPECT_EQ(err, (StreamError{Kind::reset, code, true})) << "code " << code;
            EXPECT_EQ(co_await text_of(read_until_failure()), "stream reset by peer: code " + std::to_string(code));
            // This side's own reset: its next write says so, with our code.
            EXPECT_EQ(co_await stream_error_of(s.write_all(bytes_of("more"))),
                      (StreamError{Kind::reset, code, false}));
        }());
    }
}

TEST(TransportStreamErrors, PeersStopReachesTheWriterWithItsCode) {
    // One-way and bidirectional streams; the writer in write_all() after the
    // stop, or already waiting in finish() when it comes.
    for (const bool bidi : {false, true}) {
        for (const bool waiting_in_finish : {false, true}) {
            SCOPED_TRACE(std::string(bidi ? "bidi" : "uni") + (waiting_in_finish ? ", in finish" : ", writing"));
            SmallWindowPair p;
            p.pool.run([&]() -> asio::awaitable<void> {
                SendStream send;
                BiStream peer;
                RecvStream peer_recv;
                if (bidi) {
                    auto s = co_await p.client.open_bi();
                    send = std::move(s.send);
                    co_await send.write_all(kMoreThanTheWindow);
                    peer = co_await p.server.accept_bi();
                } else {
                    send = co_await p.client.open_uni();
                    co_await send.write_all(kMoreThanTheWindow);
                    peer_recv = co_await p.server.accept_uni();
                }
                auto& recv = bidi ? peer.recv : peer_recv;
                std::array<std::uint8_t, 1> one{};
                co_await recv.read_exact(one);
                std::optional<StreamError> err;
                if (waiting_in_finish) {
                    auto stop_soon = [&]() -> asio::awaitable<void> {
                        co_await sleep_for(50ms);
                        recv.stop(9);
                    };
                    err = co_await (stream_error_of(send.finish()) && stop_soon());
                } else {
                    recv.stop(9);
                    // The stop is in flight: writes go on until it arrives.
                    auto write_until_failure = [&]() -> asio::awaitable<void> {
                        for (;;) {
                            co_await send.write_all(bytes_of("more"));
                            co_await sleep_for(5ms);
                        }
                    };
                    err = co_await stream_error_of(write_until_failure());
                }
                EXPECT_EQ(err, (StreamError{Kind::stopped, 9, true}));
                EXPECT_EQ(co_await text_of(send.write_all(bytes_of("x"))), "stream stopped by peer: code 9");
            }());
        }
    }
}

// The peer's stop ends a wait in finish() on a bidirectional stream whose
// other direction stays open: the library closes such a stream only when both
// directions are done, so a writer that waited for the close would wait for
// the peer's end of its own data, or the idle timeout.
TEST(TransportStreamErrors, WaitInFinishEndsWhenThePeerStopsAndKeepsItsOwnSideOpen) {
    SmallWindowPair p;
    p.pool.run([&]() -> asio::awaitable<void> {
        auto s = co_await p.client.open_bi();
        co_await s.send.write_all(kMoreThanTheWindow);
        auto peer = co_await p.server.accept_bi();
        co_await peer.send.write_all(bytes_of("the answer, unfinished"));
        std::array<std::uint8_t, 1> one{};
        co_await peer.recv.read_exact(one);
        auto stop_soon = [&]() -> asio::awaitable<void> {
            co_await sleep_for(50ms);
            peer.recv.stop(11);
        };
        // A bound far above any round trip here and far below the idle timeout.
        asio::steady_timer limit(co_await asio::this_coro::executor, 15s);
        auto r = co_await ((stream_error_of(s.send.finish()) || limit.async_wait(asio::use_awaitable)) &&
                           stop_soon());
        EXPECT_EQ(r.index(), 0u) << "finish() did not hear of the stop";
        if (r.index() != 0) co_return;
        EXPECT_EQ(std::get<0>(r), (StreamError{Kind::stopped, 11, true}));
        // The other direction still works.
        std::vector<std::uint8_t> answer(22);
        co_await s.recv.read_exact(answer);
        EXPECT_EQ(std::string(answer.begin(), answer.end()), "the answer, unfinished");
    }());
}

TEST(TransportStreamErrors, OwnStopEndsTheReaderWithOurCode) {
    Pair p;
    p.pool.run([&]() -> asio::awaitable<void> {
        auto s = co_await p.client.open_uni();
        co_await s.write_all(bytes_of("x"));
        auto r = co_await p.server.accept_uni();
        std::array<std::uint8_t, 1> one{};
        co_await r.read_exact(one);
        r.stop(5);
        EXPECT_EQ(co_await stream_error_of(r.read_exact(one)), (StreamError{Kind::stopped, 5, false}));
    }());
}

// A close of the connection ends pending and later reads, writes and
// finish() as kind closed with the close code, by whichever side closed.
TEST(TransportStreamErrors, ConnectionCloseReachesReadsWritesAndFinish) {
    for (const bool peer_closes : {true, false}) {
        SCOPED_TRACE(peer_closes ? "peer closes" : "we close");
        SmallWindowPair p;
        p.pool.run([&]() -> asio::awaitable<void> {
            auto s = co_await p.client.open_bi();
            co_await s.send.write_all(kMoreThanTheWindow);
            auto peer = co_await p.server.accept_bi();
            auto pending_read = [&]() -> asio::awaitable<void> {
                std::array<std::uint8_t, 16> buf{};
                co_await s.recv.read_some(buf);
            };
            auto close_soon = [&]() -> asio::awaitable<void> {
                co_await sleep_for(50ms);
                (peer_closes ? p.server : p.client).close(5, "bye");
            };
            // Ends before the two below, which wait for it.
            asio::co_spawn(co_await asio::this_coro::executor, close_soon(), asio::detached);
            auto [in_read, in_finish] =
                co_await (stream_error_of(pending_read()) && stream_error_of(s.send.finish()));
            const StreamError closed{Kind::closed, 5, peer_closes};
            EXPECT_EQ(in_read, closed);
            EXPECT_EQ(in_finish, closed);
            // Later calls, also through the framing's halves.
            auto proto = to_protocol(std::move(s));
            EXPECT_EQ(co_await stream_error_of(proto.send->write_all(bytes_of("late"))), closed);
            std::array<std::uint8_t, 1> one{};
            EXPECT_EQ(co_await stream_error_of(proto.recv->read_exact(one)), closed);
            EXPECT_EQ(co_await text_of(proto.recv->read_exact(one)),
                      peer_closes ? "closed by peer: code 5 (bye)" : "closed locally: code 5 (bye)");
        }());
    }
}

}  // namespace
}  // namespace nimbrel::transport::test
