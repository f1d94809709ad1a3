// The clocks and time limits: virtual time fires sleeps in order and runs a
// day of cycles at once; a limit really cancels the operation it abandons.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"
#include "nimbrel/runtime/channel.hpp"
#include "nimbrel/runtime/mutex.hpp"
#include "nimbrel/runtime/oneshot.hpp"
#include "nimbrel/runtime/timeout.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace nimbrel::runtime::test {
namespace {

class ClockTest : public Harness {};

asio::awaitable<void> sleep_and_note(Clock& clock, Clock::Duration d, int id, std::vector<int>& log) {
    co_await clock.sleep(d);
    log.push_back(id);
}

TEST_F(ClockTest, VirtualSleepsFireInDeadlineOrderOnlyWhenTimeMoves) {
    std::vector<int> log;
    spawn(sleep_and_note(*clock, 3s, 3, log));
    spawn(sleep_and_note(*clock, 1s, 1, log));
    spawn(sleep_and_note(*clock, 2s, 2, log));
    spawn(sleep_and_note(*clock, 1s, 11, log));  // same deadline: after the first one set
    spawn(sleep_and_note(*clock, 0s, 0, log));
    settle();
    EXPECT_EQ(log, std::vector<int>({0}));
    EXPECT_EQ(clock->sleepers(), 4u);

    auto start_ms = clock->now_ms();
    auto start = clock->now();
    clock->advance(1500ms);
    EXPECT_EQ(log, std::vector<int>({0, 1, 11}));
    EXPECT_EQ(clock->now_ms(), start_ms + 1500);
    EXPECT_EQ(clock->now() - start, 1500ms);
    clock->advance(10s);
    EXPECT_EQ(log, std::vector<int>({0, 1, 11, 2, 3}));
    EXPECT_EQ(clock->sleepers(), 0u);
}

asio::awaitable<void> cycle(Clock& clock, std::vector<std::uint64_t>& passes) {
    for (;;) {
        passes.push_back(clock.now_ms());
        co_await clock.sleep(600s);
    }
}

TEST_F(ClockTest, ADayOfTenMinuteCyclesRunsInOneAdvance) {
    std::vector<std::uint64_t> passes;
    spawn(cycle(*clock, passes));
    auto started = std::chrono::steady_clock::now();
    clock->advance(24h);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The pass at 0 s and one every 600 s up to and including 86400 s.
    ASSERT_EQ(passes.size(), 145u);
    for (std::size_t i = 1; i < passes.size(); ++i) EXPECT_EQ(passes[i] - passes[i - 1], 600'000u);
    EXPECT_EQ(passes.back() - passes.front(), 86'400'000u);
}

asio::awaitable<void> lock_within(AsyncMutex& m, Clock& clock, bool& got) {
    auto guard = co_await timeout(clock, 5s, m.lock());
    got = guard.has_value();
}

TEST_F(ClockTest, TimeoutCancelsAStuckWait) {
    AsyncMutex m;
    auto holder = m.try_lock();
    bool got = true;
    auto t = spawn(lock_within(m, *clock, got));
    settle();
    EXPECT_EQ(m.waiters(), 1u);

    clock->advance(4999ms);
    EXPECT_FALSE(t->done);
    clock->advance(1ms);
    EXPECT_TRUE(t->ok());
    EXPECT_FALSE(got);
    // The abandoned wait has left the queue: the next unlock frees the mutex
    // instead of handing it to a task that is gone.
    EXPECT_EQ(m.waiters(), 0u);
    holder->release();
    EXPECT_FALSE(m.is_locked());
}

asio::awaitable<int> answer_after(Clock& clock, Clock::Duration d) {
    co_await clock.sleep(d);
    co_return 42;
}

asio::awaitable<int> fail_after(Clock& clock, Clock::Duration d) {
    co_await clock.sleep(d);
    throw Error("peer went away");
}

asio::awaitable<void> limited(Clock& clock, Clock::Duration work, std::optional<int>& out) {
    out = co_await timeout(clock, 10s, answer_after(clock, work));
}

asio::awaitable<void> limited_failing(Clock& clock, std::string& error) {
    try {
        co_await timeout(clock, 10s, fail_after(clock, 1s));
    } catch (const Error& e) {
        error = e.what();
    }
}

asio::awaitable<void> limited_message(Clock& clock, std::string& error) {
    try {
        co_await with_timeout(clock, 15s, answer_after(clock, 20s), "connect timed out (15s)");
    } catch (const Error& e) {
        error = e.what();
    }
}

TEST_F(ClockTest, TimeoutPassesValuesAndErrorsThroughAndNamesItsLimit) {
    std::optional<int> fast, slow;
    spawn(limited(*clock, 3s, fast));
    spawn(limited(*clock, 30s, slow));
    std::string error, limit_error;
    spawn(limited_failing(*clock, error));
    spawn(limited_message(*clock, limit_error));

    clock->advance(1s);
    EXPECT_EQ(error, "peer went away");  // at once, not when the limit runs out
    clock->advance(2s);
    EXPECT_EQ(fast, 42);
    clock->advance(7s);
    EXPECT_FALSE(slow.has_value());
    clock->advance(5s);
    EXPECT_EQ(limit_error, "connect timed out (15s)");
    // Every loser was cancelled: no sleep of a finished race is left behind.
    EXPECT_EQ(clock->sleepers(), 0u);
}

// A clock whose sleeps, when they fire, first run a hook: it lets a test act
// in the very turn in which a time limit runs out.
class HookedClock final : public Clock {
public:
    explicit HookedClock(Clock& inner) : inner_(inner) {}
    std::uint64_t now_ms() const override { return inner_.now_ms(); }
    Instant now() const override { return inner_.now(); }
    asio::awaitable<void> sleep_until(Instant deadline) override {
        co_await inner_.sleep_until(deadline);
        if (auto hook = std::exchange(on_wake, {})) hook();
    }
    std::function<void()> on_wake;

private:
    Clock& inner_;
};

template <class T>
asio::awaitable<void> limited_op(Clock& clock, asio::awaitable<T> op, std::optional<T>& out, std::string& error) {
    try {
        out = co_await timeout(clock, 1s, std::move(op));
    } catch (const std::exception& e) {
        error = e.what();
    }
}

TEST_F(ClockTest, TimeoutKeepsWhatTheOperationTookInTheTurnItsLimitRanOut) {
    HookedClock hooked(*clock);
    {
        SCOPED_TRACE("a message queued as the limit runs out");
        auto [tx, rx] = make_channel<int>(2);
        std::optional<std::optional<int>> got;
        std::string error;
        spawn(limited_op(hooked, rx.recv(), got, error));
        settle();
        hooked.on_wake = [&tx = tx] { EXPECT_EQ(tx.try_send(5), TrySend::sent); };
        clock->advance(1s);
        EXPECT_EQ(got.value_or(std::nullopt), 5);
        EXPECT_EQ(rx.size(), 0u);
        EXPECT_EQ(error, "");
    }
    {
        SCOPED_TRACE("a message queued just after the limit ran out");
        auto [tx, rx] = make_channel<int>(2);
        std::optional<std::optional<int>> got;
        std::string error;
        spawn(limited_op(hooked, rx.recv(), got, error));
        clock->advance(1s);
        EXPECT_FALSE(got.has_value());
        EXPECT_EQ(tx.try_send(6), TrySend::sent);
        settle();
        EXPECT_EQ(rx.try_recv(), 6);  // the abandoned receive took nothing
    }
    struct ReplyCase {
        const char* name;
        std::function<bool(OneshotSender<int>&)> answer;
        std::optional<int> value;
        std::string error;
    };
    const std::vector<ReplyCase> replies = {
        {"a reply sent as the limit runs out", [](OneshotSender<int>& tx) { return tx.send(7); }, 7, ""},
        {"a failure sent as the limit runs out",
         [](OneshotSender<int>& tx) { return tx.fail(std::make_exception_ptr(Error("No probe data available"))); },
         std::nullopt, "No probe data available"},
    };
    for (const auto& c : replies) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_oneshot<int>();
        std::optional<int> got;
        std::string error;
        bool sent = false;
        spawn(limited_op(hooked, rx.receive(), got, error));
        settle();
        hooked.on_wake = [&c, &tx = tx, &sent] { sent = c.answer(tx); };
        clock->advance(1s);
        EXPECT_TRUE(sent);  // the sender was told it was delivered: the waiter must have it
        EXPECT_EQ(got, c.value);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(clock->sleepers(), 0u);
}

asio::awaitable<void> real_sleeps(Clock& clock, bool& timed_out, Clock::Duration& slept) {
    auto start = clock.now();
    co_await clock.sleep(2ms);
    slept = clock.now() - start;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    timed_out = !co_await timeout(clock, 3ms, never.async_wait(asio::use_awaitable));
}

TEST(SystemClock, SleepsAndCancelsAsioOperationsInRealTime) {
    asio::io_context io;
    auto clock = system_clock();
    bool timed_out = false;
    Clock::Duration slept{};
    bool finished = false;
    asio::co_spawn(io, real_sleeps(*clock, timed_out, slept), [&](std::exception_ptr e) {
        finished = !e;
    });
    io.run_for(5s);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(timed_out);
    EXPECT_GE(slept, 2ms);
    auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    EXPECT_NEAR(static_cast<double>(clock->now_ms()), static_cast<double>(wall), 1000.0);
}


// The stress that once broke time limits off a strand: many coroutines on the
// bare executor of a thread pool, each racing receives against limits about
// as long as the gaps between the values it is sent. Every value must arrive
// exactly once and in order, whether it came in time or just as a limit ran
// out; the sanitizers watch the cancellations. Each receiver stops after its
// races or when the time budget is spent, whichever comes first, so a slow
// build runs fewer races rather than longer.
constexpr int kStressPairs = 32;
constexpr int kStressRaces = 2000;
constexpr auto kStressBudget = 3s;

asio::awaitable<void> send_with_gaps(Clock& clock, Sender<int> tx, unsigned seed) {
    std::minstd_rand random(seed);
    for (int v = 1;; ++v) {
        co_await clock.sleep(std::chrono::microseconds(random() % 160));
        bool queued = co_await tx.send(v);
        if (!queued) co_return;  // the receiver is done
    }
}

asio::awaitable<void> receive_with_limits(Clock& clock, Receiver<int> rx, unsigned seed, Clock::Instant stop_at,
                                          std::vector<int>& got, int& timeouts) {
    std::minstd_rand random(seed);
    for (int race = 0; race < kStressRaces && clock.now() < stop_at; ++race) {
        auto limit = std::chrono::microseconds(50 + random() % 61);
        auto next = co_await timeout(clock, limit, rx.recv());
        if (!next) {
            ++timeouts;
            continue;
        }
        if (!*next) throw Error("the sender stopped early");
        got.push_back(**next);
    }
}

TEST(TimeoutOnAThreadPool, RacesOffAStrandLoseNothingAndTouchNothingFreed) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 8; ++i) pool.emplace_back([&] { io.run(); });

    auto clock = system_clock();
    std::vector<std::vector<int>> got(kStressPairs);
    std::vector<int> timeouts(kStressPairs, 0);
    std::atomic<int> finished = 0;
    std::atomic<int> failed = 0;
    auto stop_at = clock->now() + kStressBudget;
    for (int i = 0; i < kStressPairs; ++i) {
        auto [tx, rx] = make_channel<int>(1);
        auto seed = static_cast<unsigned>(i + 1);
        auto ended = [&](std::exception_ptr e) {
            if (e) ++failed;
            ++finished;
        };
        asio::co_spawn(io, send_with_gaps(*clock, std::move(tx), seed), ended);
        asio::co_spawn(io, receive_with_limits(*clock, std::move(rx), seed * 7919, stop_at, got[i], timeouts[i]),
                       ended);
    }
    // A hang is a failure, not a wait without end; no run comes near this.
    auto give_up = std::chrono::steady_clock::now() + 5min;
    while (finished < 2 * kStressPairs && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();

    ASSERT_EQ(finished, 2 * kStressPairs);
    EXPECT_EQ(failed, 0);
    int races = 0, total_timeouts = 0;
    for (int i = 0; i < kStressPairs; ++i) {
        std::vector<int> in_order(got[i].size());
        for (std::size_t v = 0; v < in_order.size(); ++v) in_order[v] = static_cast<int>(v) + 1;
        EXPECT_EQ(got[i], in_order) << "pair " << i;
        races += static_cast<int>(got[i].size()) + timeouts[i];
        total_timeouts += timeouts[i];
    }
    RecordProperty("races", races);
    RecordProperty("timeouts", total_timeouts);
}


asio::awaitable<bool> on_strand(asio::strand<asio::io_context::executor_type> strand) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return strand.running_in_this_thread();
}

asio::awaitable<void> limited_on_strand(asio::strand<asio::io_context::executor_type> strand, int& inside) {
    for (int i = 0; i < 100; ++i) {
        auto op = on_strand(strand);
        auto in = co_await timeout(*system_clock(), 1h, std::move(op));
        if (in.value_or(false) && strand.running_in_this_thread()) ++inside;
    }
}

TEST(TimeoutOnAThreadPool, AnOperationStaysInsideItsCallersStrand) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
    auto strand = asio::make_strand(io);
    int inside = 0;
    std::promise<void> done;
    asio::co_spawn(strand, limited_on_strand(strand, inside), [&](std::exception_ptr) { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(5min), std::future_status::ready);
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
    EXPECT_EQ(inside, 100);  // the operation and the resumed caller, every time
}

}  // namespace
}  // namespace nimbrel::runtime::test
