// Intervals (first tick at once, burst versus skip) and task sets (stopping
// every task of one owner together).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>

#include "harness.hpp"
#include "nimbrel/runtime/channel.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/runtime/mutex.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/util/error.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace nimbrel::runtime::test {
namespace {

class Ticks : public Harness {};

// Records when each tick completed (seconds since the start) and makes the
// first pass overrun the 60 s period by 90 s.
asio::awaitable<void> ticking(Clock& clock, MissedTicks missed, std::vector<long>& at) {
    Interval interval(clock, 60s, missed);
    auto start = clock.now();
    for (int i = 0; i < 5; ++i) {
        co_await interval.tick();
        at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
        if (i == 0) {
            co_await clock.sleep(150s);
        }
    }
}

TEST_F(Ticks, FirstTickAtOnceThenBurstCatchesUpAndSkipDoesNot) {
    std::vector<long> burst, skip;
    spawn(ticking(*clock, MissedTicks::burst, burst));
    spawn(ticking(*clock, MissedTicks::skip, skip));
    settle();
    EXPECT_EQ(burst, std::vector<long>({0}));  // before time has moved at all
    EXPECT_EQ(skip, std::vector<long>({0}));

    clock->advance(1h);
    // Burst: the ticks due at 60 s and 120 s fire together at 150 s; the
    // schedule stays on multiples of 60 s.
    EXPECT_EQ(burst, std::vector<long>({0, 150, 150, 180, 240}));
    // Skip: one late tick at 150 s, then the next slot of the schedule.
    EXPECT_EQ(skip, std::vector<long>({0, 150, 180, 240, 300}));
}

asio::awaitable<void> reset_midway(Clock& clock, std::vector<long>& at) {
    Interval interval(clock, 60s, MissedTicks::skip);
    auto start = clock.now();
    for (int i = 0; i < 3; ++i) {
        co_await interval.tick();
        at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
        if (i == 0) {
            co_await clock.sleep(30s);
            interval.reset();
        }
    }
}

TEST_F(Ticks, ResetMovesTheScheduleToOnePeriodFromNow) {
    std::vector<long> at;
    spawn(reset_midway(*clock, at));
    clock->advance(1h);
    EXPECT_EQ(at, std::vector<long>({0, 90, 150}));
}

asio::awaitable<void> cycle_passes(Clock& clock, int& passes) {
    Interval interval(clock, 600s);
    for (;;) {
        co_await interval.tick();
        ++passes;
    }
}

TEST_F(Ticks, ADayOfCyclesOnTheIntervalRunsInMilliseconds) {
    int passes = 0;
    spawn(cycle_passes(*clock, passes));
    clock->advance(24h);
    EXPECT_EQ(passes, 145);  // at 0 s and every 600 s through 86 400 s
}

class Tasks : public Harness {};

asio::awaitable<void> run_cycle(Clock& clock, int& ticks) {
    Interval interval(clock, 60s);
    for (;;) {
        co_await interval.tick();
        ++ticks;
    }
}

asio::awaitable<void> wait_for_lock(AsyncMutex& m, bool& got) {
    auto guard = co_await m.lock();
    got = true;
}

asio::awaitable<void> serve(Receiver<int>& rx, int& served) {
    for (;;) {
        auto command = co_await rx.recv();
        if (!command) break;
        ++served;
    }
}

asio::awaitable<void> fail_soon(Clock& clock) {
    co_await clock.sleep(1s);
    throw nimbrel::Error("pass failed");
}

// Waits under a limit far longer than the test: only stop() can end it.
asio::awaitable<void> wait_within_an_hour(Clock& clock, Receiver<int>& rx) {
    auto next = co_await timeout(clock, 1h, rx.recv());
    (void)next;
    throw nimbrel::Error("the limit ended the wait");
}

asio::awaitable<void> join_set(TaskSet& set, bool& joined) {
    co_await set.join();
    joined = true;
}

TEST_F(Tasks, StopEndsEveryTaskOfTheSetAndRefusesNewOnes) {
    AsyncMutex m;
    auto held = m.try_lock();
    auto [tx, rx] = make_channel<int>(4);
    auto [silent_tx, silent_rx] = make_channel<int>(1);
    int ticks = 0, served = 0;
    bool got_lock = false, joined = false;

    TaskSet set(io.get_executor(), "node");
    EXPECT_TRUE(set.spawn(run_cycle(*clock, ticks)));
    EXPECT_TRUE(set.spawn(wait_for_lock(m, got_lock)));
    EXPECT_TRUE(set.spawn(serve(rx, served)));
    EXPECT_TRUE(set.spawn(fail_soon(*clock)));  // an error ends only that task
    EXPECT_TRUE(set.spawn(wait_within_an_hour(*clock, silent_rx)));
    spawn(join_set(set, joined));
    clock->advance(2min);
    tx.try_send(1);
    settle();
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(served, 1);
    EXPECT_EQ(set.running(), 4u);
    EXPECT_FALSE(joined);

    set.stop();
    settle();
    EXPECT_EQ(set.running(), 0u);
    EXPECT_TRUE(joined);
    EXPECT_TRUE(set.stopped());
    EXPECT_FALSE(set.spawn(run_cycle(*clock, ticks)));

    // Nothing of the stopped tasks is left waiting anywhere.
    EXPECT_EQ(m.waiters(), 0u);
    EXPECT_EQ(clock->sleepers(), 0u);
    held->release();
    EXPECT_FALSE(m.is_locked());
    EXPECT_FALSE(got_lock);
    clock->advance(10min);
    EXPECT_EQ(ticks, 3);
}

asio::awaitable<void> forgiving_cycle(Clock& clock, int& caught) {
    // The shape of every cycle: no error of a pass stops it. Cancellation is
    // caught as a pass error too, yet the next co_await ends the task.
    Interval interval(clock, 60s);
    for (;;) {
        co_await interval.tick();
        try {
            co_await clock.sleep(1h);
        } catch (const std::exception&) {
            ++caught;
        }
    }
}

TEST_F(Tasks, ACycleThatCatchesEveryPassErrorStillEnds) {
    int caught = 0;
    TaskSet set(io.get_executor());
    set.spawn(forgiving_cycle(*clock, caught));
    settle();
    set.stop();
    settle();
    EXPECT_EQ(caught, 1);
    EXPECT_EQ(set.running(), 0u);
}

asio::awaitable<void> long_sleep(std::shared_ptr<Clock> clock, std::atomic<int>& ended) {
    try {
        co_await clock->sleep(1h);
    } catch (...) {
        ++ended;
        throw;
    }
}

// Races receives that never come against short limits until it is stopped.
asio::awaitable<void> short_limits(std::shared_ptr<Clock> clock, std::atomic<int>& ended) {
    auto [tx, rx] = make_channel<int>(1);
    try {
        for (;;) {
            auto next = co_await timeout(*clock, std::chrono::microseconds(80), rx.recv());
            (void)next;
        }
    } catch (...) {
        ++ended;
        throw;
    }
}

asio::awaitable<void> stop_and_join(TaskSet& set, std::atomic<bool>& joined) {
    set.stop();
    co_await set.join();
    joined = true;
}

TEST(TaskSetOnAThreadPool, StopsTasksRunningOnSeveralThreads) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });

    std::atomic<int> ended = 0;
    std::atomic<bool> joined = false;
    {
        TaskSet set(io.get_executor());
        for (int i = 0; i < 32; ++i) {
            if (i % 2 == 0) {
                set.spawn(long_sleep(system_clock(), ended));
            } else {
                set.spawn(short_limits(system_clock(), ended));  // stopped inside a race
            }
        }
        std::this_thread::sleep_for(5ms);
        asio::co_spawn(io, stop_and_join(set, joined), asio::detached);
        auto give_up = std::chrono::steady_clock::now() + 60s;  // a hang fails rather than waits for ever
        while (!joined && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(joined);
        EXPECT_EQ(set.running(), 0u);
    }
    EXPECT_EQ(ended, 32);
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
}


// Spawns a helper into its own set, and looks at the set, before its first
// co_await: what an actor does as it starts.
asio::awaitable<void> helper(std::atomic<int>& helpers) {
    ++helpers;
    co_return;
}

asio::awaitable<void> starts_helpers(TaskSet& set, std::atomic<int>& helpers, std::atomic<std::size_t>& seen) {
    seen = set.running();
    set.spawn(helper(helpers));
    set.spawn(helper(helpers));
    co_return;
}

TEST(TaskSetOnAThreadPool, ATaskMayUseItsOwnSetBeforeItsFirstWait) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });

    constexpr int kStarters = 16;
    std::atomic<int> helpers = 0;
    std::vector<std::atomic<std::size_t>> seen(kStarters);
    TaskSet set(io.get_executor());
    // Spawned from pool threads, where a strand may run a task at once.
    for (int i = 0; i < kStarters; ++i) {
        asio::post(io, [&set, &helpers, &seen, i] { set.spawn(starts_helpers(set, helpers, seen[i])); });
    }
    auto give_up = std::chrono::steady_clock::now() + 60s;
    while (helpers < 2 * kStarters && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    if (helpers < 2 * kStarters) {
        // A thread is stuck inside the set: nothing can be joined or destroyed.
        ADD_FAILURE() << "tasks that used their own set hung: " << helpers << " helpers ran";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    std::atomic<bool> joined = false;
    asio::co_spawn(io, stop_and_join(set, joined), asio::detached);
    while (!joined && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(joined);
    EXPECT_EQ(set.running(), 0u);
    for (auto& s : seen) EXPECT_GE(s.load(), 1u);  // the starter counts itself
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
}

}  // namespace
}  // namespace nimbrel::runtime::test
