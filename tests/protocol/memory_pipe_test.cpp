// The in-memory pipe behaves like a stream: exact reads across pieces, clean
// and early ends, resets, stops, a bounded window and cancelled waits.
#include "nimbrel/protocol/memory_pipe.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "nimbrel/util/error.hpp"
#include "run_async.hpp"

namespace nimbrel::protocol {
namespace {

namespace asio = boost::asio;
using test::run_async;
using Bytes = std::vector<std::uint8_t>;

// A view of a string literal: trivially destructible, so it may sit inside a
// co_await expression (GCC 12 mishandles temporaries with destructors there).
std::span<const std::uint8_t> bytes_of(std::string_view literal) {
    return {reinterpret_cast<const std::uint8_t*>(literal.data()), literal.size()};
}

std::string error_of(auto&& fn) {
    try {
        run_async(fn);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(MemoryPipe, ExactReadReassemblesSmallPiecesThenSeesCleanEnd) {
    const auto got = run_async([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        auto p = make_pipe(ex, {.capacity = 3, .max_read_chunk = 2});
        asio::co_spawn(ex, [send = std::move(p.send)]() -> asio::awaitable<void> {
            co_await send->write_all(bytes_of("hello world"));
            co_await send->finish();
        }, asio::detached);
        Bytes out(11);
        co_await p.recv->read_exact(out);
        std::uint8_t more[1];
        EXPECT_EQ(co_await p.recv->read_some(more), 0u);
        co_return std::string(out.begin(), out.end());
    });
    EXPECT_EQ(got, "hello world");
}

TEST(MemoryPipe, FailuresCarryTheirTexts) {
    // A finish before all requested bytes is an early end, not a short read.
    EXPECT_EQ(error_of([](asio::any_io_executor ex) -> asio::awaitable<void> {
                  auto p = make_pipe(ex);
                  co_await p.send->write_all(bytes_of("abc"));
                  co_await p.send->finish();
                  Bytes buf(4);
                  co_await p.recv->read_exact(buf);
              }),
              kStreamEndedEarly);
    // A reset discards what was buffered and fails the reader.
    EXPECT_EQ(error_of([](asio::any_io_executor ex) -> asio::awaitable<void> {
                  auto p = make_pipe(ex);
                  co_await p.send->write_all(bytes_of("abc"));
                  p.send->reset(7);
                  Bytes buf(1);
                  co_await p.recv->read_exact(buf);
              }),
              "stream reset by peer: error code 7");
    // Dropping an unfinished sender is a reset, so a half-written frame never
    // looks complete.
    EXPECT_EQ(error_of([](asio::any_io_executor ex) -> asio::awaitable<void> {
                  auto p = make_pipe(ex);
                  co_await p.send->write_all(bytes_of("abc"));
                  p.send.reset();
                  Bytes buf(3);
                  co_await p.recv->read_exact(buf);
              }),
              "stream reset by peer: error code 0");
    EXPECT_EQ(error_of([](asio::any_io_executor ex) -> asio::awaitable<void> {
                  auto p = make_pipe(ex);
                  p.recv->stop(3);
                  co_await p.send->write_all(bytes_of("abc"));
              }),
              "stream stopped by peer: error code 3");
    EXPECT_EQ(error_of([](asio::any_io_executor ex) -> asio::awaitable<void> {
                  auto p = make_pipe(ex);
                  co_await p.send->finish();
                  co_await p.send->write_all(bytes_of("abc"));
              }),
              "stream half already closed");
}

TEST(MemoryPipe, ResetAfterFinishDiscardsWhatIsUnread) {
    // As on a QUIC stream: the finish does not protect bytes the reader has
    // not taken, nor the end it has not seen; once it saw the end, a reset
    // changes nothing.
    struct Case {
        const char* what;
        std::size_t read_before;  // bytes read before the reset
        bool end_seen;            // the reader also saw the end
        std::string outcome;      // of the read after the reset
    };
    const Case cases[] = {
        {"nothing read", 0, false, "stream reset by peer: error code 5"},
        {"part read", 2, false, "stream reset by peer: error code 5"},
        {"all bytes read, end unseen", 3, false, "stream reset by peer: error code 5"},
        {"end seen", 3, true, "end"},
    };
    for (const auto& c : cases) {
        const auto outcome = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
            auto p = make_pipe(ex);
            co_await p.send->write_all(bytes_of("abc"));
            co_await p.send->finish();
            Bytes head(c.read_before);
            co_await p.recv->read_exact(head);
            std::uint8_t one[1];
            if (c.end_seen) EXPECT_EQ(co_await p.recv->read_some(one), 0u);
            p.send->reset(5);
            try {
                const std::size_t n = co_await p.recv->read_some(one);
                co_return n == 0 ? "end" : "byte";
            } catch (const Error& e) {
                co_return std::string(e.what());
            }
        });
        EXPECT_EQ(outcome, c.outcome) << c.what;
    }
    // Dropping a finished sender is no reset: the reader gets every byte.
    const auto got = run_async([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        auto p = make_pipe(ex);
        co_await p.send->write_all(bytes_of("abc"));
        co_await p.send->finish();
        p.send.reset();
        Bytes buf(3);
        co_await p.recv->read_exact(buf);
        std::uint8_t more[1];
        EXPECT_EQ(co_await p.recv->read_some(more), 0u);
        co_return std::string(buf.begin(), buf.end());
    });
    EXPECT_EQ(got, "abc");
    // After a reset the sending half takes nothing more.
    EXPECT_EQ(error_of([](asio::any_io_executor ex) -> asio::awaitable<void> {
                  auto p = make_pipe(ex);
                  co_await p.send->finish();
                  p.send->reset(1);
                  co_await p.send->finish();
              }),
              "stream half already closed");
}

TEST(MemoryPipe, ResetWakesAWaitingReaderAndStopWakesABlockedWriter) {
    EXPECT_EQ(error_of([](asio::any_io_executor ex) -> asio::awaitable<void> {
                  auto p = make_pipe(ex);
                  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                      co_await asio::post(ex, asio::use_awaitable);
                      p.send->reset(9);
                  }, asio::detached);
                  Bytes buf(1);
                  co_await p.recv->read_exact(buf);
              }),
              "stream reset by peer: error code 9");
    EXPECT_EQ(error_of([](asio::any_io_executor ex) -> asio::awaitable<void> {
                  auto p = make_pipe(ex, {.capacity = 4});
                  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                      co_await asio::post(ex, asio::use_awaitable);
                      p.recv->stop(5);
                  }, asio::detached);
                  const Bytes hundred(100, 1);
                  co_await p.send->write_all(hundred);  // blocks on the 4-byte window
              }),
              "stream stopped by peer: error code 5");
}

TEST(MemoryPipe, WindowedTransferKeepsOrderAcrossTasks) {
    const Bytes sent = [] {
        Bytes b(100000);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
        return b;
    }();
    const auto got = run_async([&](asio::any_io_executor ex) -> asio::awaitable<Bytes> {
        auto [a, b] = make_duplex_pipe(ex, {.capacity = 1000, .max_read_chunk = 333});
        asio::co_spawn(ex, [&, send = std::move(a.send)]() -> asio::awaitable<void> {
            co_await send->write_all(sent);
            co_await send->finish();
        }, asio::detached);
        Bytes out(sent.size());
        co_await b.recv->read_exact(out);
        co_return out;
    });
    EXPECT_EQ(got, sent);
}

TEST(MemoryPipe, TimedOutReadIsCancelledAndLeavesTheStreamUsable) {
    using namespace asio::experimental::awaitable_operators;
    const auto got = run_async([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        auto p = make_pipe(ex);
        Bytes buf(2);
        asio::steady_timer timer(ex, std::chrono::milliseconds(10));
        auto first = co_await (p.recv->read_exact(buf) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        co_await p.send->write_all(bytes_of("ok"));
        co_await p.recv->read_exact(buf);
        co_return std::string(buf.begin(), buf.end());
    });
    EXPECT_EQ(got, "ok");
}

}  // namespace
}  // namespace nimbrel::protocol
