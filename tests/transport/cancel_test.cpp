// Transport calls raced against timers, as serving loops race them against
// keep-alives and time limits: every cancellation must be memory safe, and a
// call that is cancelled as it completes must hand back what it took, so that
// no stream and no byte goes missing or out of order.
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <variant>

#include "support.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport::test {
namespace {

// The racing loops run on a strand, as the run time's tasks do.
template <typename T>
T run_on_strand(Pair& p, asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    auto done = asio::co_spawn(asio::make_strand(p.pool.io), std::move(task), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "racing task did not finish in time";
        std::abort();
    }
    return done.get();
}

asio::awaitable<void> tick(std::chrono::microseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Each stream carries its label; the peer opens them while the loop accepts
// with a very short timer beside every accept.
TEST(TransportCancellation, AcceptsRacedAgainstTimersLoseNoStream) {
    enum class Style { uni_only, any_kind };
    for (auto style : {Style::uni_only, Style::any_kind}) {
        SCOPED_TRACE(style == Style::any_kind ? "accept_any || timer" : "accept_uni || timer");
        Pair p;
        constexpr int kStreams = 300;
        constexpr int kBurst = 10;
        // Shared with the opener: how far the acceptor got.
        std::atomic<int> accepted{0};
        std::atomic<int> timer_wins{0};
        // The peer opens bursts of streams; after each it waits until the
        // acceptor took them all and then lost to its timer at least once,
        // so that every burst starts against a waiting accept whatever the
        // speed of the build.
        auto open_all = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kStreams; ++i) {
                const auto label = bytes_of("s" + std::to_string(i));
                if (style == Style::any_kind && i % 2 == 1) {
                    auto bi = co_await p.client.open_bi();
                    co_await bi.send.write_all(label);
                    co_await bi.send.queue_finish();
                } else {
                    auto uni = co_await p.client.open_uni();
                    co_await uni.write_all(label);
                    co_await uni.queue_finish();
                }
                if ((i + 1) % kBurst == 0 && i + 1 < kStreams) {
                    int waited = 0;
                    for (; waited < 20000 && accepted < i + 1; ++waited) co_await sleep_for(1ms);
                    const int wins = timer_wins;
                    for (; waited < 20000 && timer_wins == wins; ++waited) co_await sleep_for(1ms);
                }
            }
        };
        std::atomic<bool> all_opened{false};
        std::vector<int> seen;  // labels in the order accepted
        auto accept_all = [&]() -> asio::awaitable<void> {
            auto last_stream = std::chrono::steady_clock::now();
            // Ends when every stream came, or (a stream was lost) when the
            // opener is done and nothing came for a while.
            while (seen.size() < kStreams &&
                   !(all_opened && std::chrono::steady_clock::now() - last_stream > 2s)) {
                std::variant<RecvStream, BiStream, std::monostate> got;
                if (style == Style::any_kind) {
                    got = co_await (p.server.accept_any() || tick(50us));
                } else {
                    auto r = co_await (p.server.accept_uni() || tick(50us));
                    if (r.index() == 0) got = std::move(std::get<0>(r));
                    else got = std::monostate{};
                }
                std::vector<std::uint8_t> label;
                if (got.index() == 0) label = co_await std::get<0>(got).read_to_end(64);
                if (got.index() == 1) label = co_await std::get<1>(got).recv.read_to_end(64);
                if (got.index() == 2) ++timer_wins;
                if (label.size() > 1) {
                    seen.push_back(std::stoi(std::string(label.begin() + 1, label.end())));
                    accepted = static_cast<int>(seen.size());
                    last_stream = std::chrono::steady_clock::now();
                }
            }
            // The race was real: the timer won before every burst.
            EXPECT_GE(timer_wins.load(), kStreams / kBurst - 1);
        };
        auto opened = asio::co_spawn(p.pool.io, open_all(), asio::use_future);
        auto acceptor = asio::co_spawn(asio::make_strand(p.pool.io), accept_all(), asio::use_future);
        opened.get();
        all_opened = true;
        ASSERT_EQ(acceptor.wait_for(60s), std::future_status::ready);
        acceptor.get();
        std::vector<int> sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        std::vector<int> want(kStreams);
        std::iota(want.begin(), want.end(), 0);
        EXPECT_EQ(sorted, want) << "streams lost or seen twice";
        // Streams of one kind come in the order the peer opened them (the ids
        // of one kind are used in order), also when handed back.
        std::vector<int> even, odd;
        for (int label : seen) (label % 2 ? odd : even).push_back(label);
        EXPECT_TRUE(std::is_sorted(even.begin(), even.end()));
        EXPECT_TRUE(std::is_sorted(odd.begin(), odd.end()));
    }
}

TEST(TransportCancellation, ReadsRacedAgainstTimersLoseNoByte) {
    enum class Style { read_some, read_exact, read_to_end };
    for (auto style : {Style::read_some, Style::read_exact, Style::read_to_end}) {
        SCOPED_TRACE(style == Style::read_some    ? "read_some"
                     : style == Style::read_exact ? "read_exact"
                                                  : "read_to_end");
        Pair p;
        // read_to_end starts over after every lost race: keep it shorter.
        const auto data = random_bytes(style == Style::read_to_end ? 1u << 20 : 4u << 20, 11);
        std::vector<std::uint8_t> got;
        std::atomic<int> timer_wins{0};
        // The sender pauses after every few pieces until the reader has lost
        // to its timer once more, so that reads wait on an empty (or, for
        // read_exact, a partly filled) stream and lose races there as well as
        // when data is ready, whatever the speed of the build.
        constexpr int kPauses = 8;
        std::atomic<int> pauses{0};
        auto send = [&]() -> asio::awaitable<void> {
            auto s = co_await p.client.open_uni();
            const std::size_t piece = 100000;
            const std::size_t every = (data.size() / piece + kPauses - 1) / kPauses;
            std::size_t pieces = 0;
            for (std::size_t off = 0; off < data.size(); off += piece) {
                const auto n = std::min<std::size_t>(piece, data.size() - off);
                co_await s.write_all(std::span(data).subspan(off, n));
                if (++pieces % every == 0) {
                    ++pauses;
                    const int wins = timer_wins;
                    for (int waited = 0; waited < 20000 && timer_wins == wins; ++waited) co_await sleep_for(1ms);
                }
            }
            co_await s.finish();
        };
        auto receive = [&]() -> asio::awaitable<void> {
            auto s = co_await p.server.accept_uni();
            std::vector<std::uint8_t> buf(style == Style::read_exact ? 1000 : 256 * 1024);
            for (;;) {
                if (style == Style::read_to_end) {
                    auto r = co_await (s.read_to_end(data.size()) || tick(500us));
                    if (r.index() == 1) {
                        ++timer_wins;
                        continue;
                    }
                    got = std::move(std::get<0>(r));
                    break;
                }
                if (style == Style::read_exact) {
                    const auto left = data.size() - got.size();
                    if (left == 0) break;
                    std::span<std::uint8_t> piece(buf.data(), std::min(buf.size(), left));
                    auto r = co_await (s.read_exact(piece) || tick(50us));
                    if (r.index() == 1) {
                        ++timer_wins;
                        continue;
                    }
                    got.insert(got.end(), piece.begin(), piece.end());
                    continue;
                }
                auto r = co_await (s.read_some(buf) || tick(50us));
                if (r.index() == 1) {
                    ++timer_wins;
                    continue;
                }
                const auto n = std::get<0>(r);
                if (n == 0) break;
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            }
        };
        auto sent = asio::co_spawn(p.pool.io, send(), asio::use_future);
        run_on_strand(p, receive());
        sent.get();
        EXPECT_GE(pauses.load(), 4);
        EXPECT_GE(timer_wins.load(), pauses.load());
        ASSERT_EQ(got.size(), data.size());
        EXPECT_TRUE(blake3_of(got) == blake3_of(data));
    }
}

// A read_to_end that runs over its limit just as its caller is cancelled:
// what it took, the chunk over the limit included, comes back on the next read.
TEST(TransportCancellation, CancelledReadOverItsLimitKeepsEveryByte) {
    Pair p;
    const auto data = random_bytes(110000, 5);
    p.pool.run([&]() -> asio::awaitable<void> {
        auto s = co_await p.client.open_uni();
        co_await s.write_all(data);
        co_await s.finish();
    }());
    std::vector<std::uint8_t> got;
    std::string first_error;
    run_on_strand(p, [&]() -> asio::awaitable<void> {
        auto s = co_await p.server.accept_uni();
        co_await sleep_for(100ms);  // everything has arrived
        asio::cancellation_signal cut;
        auto first = asio::co_spawn(co_await asio::this_coro::executor, s.read_to_end(100000),
                                    asio::bind_cancellation_slot(cut.slot(), asio::use_future));
        // Holding this strand, the read finishes on the transport's strand and
        // its result waits here; then the caller is cancelled.
        std::this_thread::sleep_for(50ms);
        cut.emit(asio::cancellation_type::terminal);
        co_await sleep_for(50ms);
        try {
            first.get();
        } catch (const std::exception& e) {
            first_error = e.what();
        }
        got = co_await s.read_to_end(1 << 20);
    }());
    EXPECT_NE(first_error, "");
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(blake3_of(got) == blake3_of(data));
}

// Calls cut off by a timer at every stage, from several callers each on its
// own strand of a pool of threads: nothing to check but that the process
// survives (the sanitizers watch) and the connection still works afterwards.
TEST(TransportCancellation, CallsCutOffAtEveryMomentStaySafe) {
    Pair p;
    std::atomic<bool> stop{false};
    auto echo = [&]() -> asio::awaitable<void> {
        while (!stop) {
            auto r = co_await (p.server.accept_bi() || tick(300us));
            if (r.index() != 0) continue;
            auto s = std::move(std::get<0>(r));
            try {
                auto data = co_await s.recv.read_to_end(1 << 16);
                co_await s.send.write_all(data);
                co_await s.send.queue_finish();
            } catch (const Error&) {
                // A client cut off mid-stream: its half is gone.
            }
        }
    };
    auto served = asio::co_spawn(asio::make_strand(p.pool.io), echo(), asio::use_future);
    auto client = [&](int seed) -> asio::awaitable<void> {
        std::minstd_rand rng(seed);
        for (int i = 0; i < 200; ++i) {
            const auto limit = std::chrono::microseconds(rng() % 400);
            auto one = [&]() -> asio::awaitable<void> {
                auto s = co_await p.client.open_bi();
                co_await s.send.write_all(bytes_of("ping"));
                co_await s.send.queue_finish();
                std::array<std::uint8_t, 4> back{};
                co_await s.recv.read_exact(back);
            };
            auto r = co_await (one() || tick(limit));
            (void)r;
        }
    };
    std::vector<std::future<void>> clients;
    for (int seed = 1; seed <= 3; ++seed) {
        clients.push_back(asio::co_spawn(asio::make_strand(p.pool.io), client(seed), asio::use_future));
    }
    for (auto& c : clients) {
        ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
        c.get();
    }
    // Whatever was cut off, a plain exchange still works.
    p.pool.run([&]() -> asio::awaitable<void> {
        auto s = co_await p.client.open_bi();
        co_await s.send.write_all(bytes_of("last"));
        co_await s.send.queue_finish();
        std::array<std::uint8_t, 4> back{};
        co_await s.recv.read_exact(back);
        EXPECT_EQ(std::string(back.begin(), back.end()), "last");
    }());
    stop = true;
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
    served.get();
}

}  // namespace
}  // namespace nimbrel::transport::test
