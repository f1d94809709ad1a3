// The clocks and time limits: virtual time fires sleeps in order and runs a
// day of cycles at once; a limit really cancels the operation it abandons.
#include <chrono>
#include <stdexcept>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"
#include "nimbrel/runtime/mutex.hpp"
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

}  // namespace
}  // namespace nimbrel::runtime::test
