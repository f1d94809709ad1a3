// Async mutex, read-write lock and semaphore: hand-over order, sharing, and
// what cancellation and guards give back.
#include <chrono>
#include <stdexcept>
#include <thread>
#include <atomic>
#include <vector>

#include "harness.hpp"
#include "nimbrel/runtime/mutex.hpp"
#include "nimbrel/runtime/rw_lock.hpp"
#include "nimbrel/runtime/semaphore.hpp"
#include "nimbrel/runtime/timeout.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace nimbrel::runtime::test {
namespace {

// Coroutines are free functions taking everything by value or by reference
// to test-owned objects: never capturing lambdas (see runtime-api notes).
asio::awaitable<void> lock_and_hold(AsyncMutex& m, Clock& clock, int id, std::vector<int>& order) {
    // The guard lives in the coroutine frame, so the mutex stays held through the sleep and is
    // given back when the coroutine ends. The id is recorded only after the lock is granted, so
    // `order` shows the order of grants, not of arrivals.
    auto guard = co_await m.lock();
    order.push_back(id);
    co_await clock.sleep(1s);
}

class Locks : public Harness {};

TEST_F(Locks, MutexHandsOverToFiveWaitersInArrivalOrder) {
    AsyncMutex m;
    std::vector<int> order;
    // Taking the lock before any task exists forces all five tasks to queue, so the hand-over
    // order is decided by the queue alone.
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);

    std::vector<std::shared_ptr<Outcome>> tasks;
    for (int id = 0; id < 5; ++id) {
        tasks.push_back(spawn(lock_and_hold(m, *clock, id, order)));
        settle();  // each waiter queues before the next one starts
    }
    EXPECT_EQ(m.waiters(), 5u);
    EXPECT_TRUE(order.empty());

    // Ownership passes to waiter 0 inside release(), but its coroutine resumes only in settle().
    // Until then the mutex reads as locked although `order` is still empty.
    holder->release();
    // Handed over, not freed: a newcomer cannot barge in ahead of the queue.
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock());
    settle();
    EXPECT_EQ(order, std::vector<int>({0}));

    // Each holder sleeps for 1 s, so every advance ends one hold and admits the next waiter: two
    // entries after step 1, five after step 4. The extra advance after the loop lets id 4 finish
    // its own hold.
    for (int step = 1; step < 5; ++step) {
        clock->advance(1s);
        EXPECT_EQ(order.size(), static_cast<std::size_t>(step + 1));
    }
    clock->advance(1s);
    EXPECT_EQ(order, std::vector<int>({0, 1, 2, 3, 4}));
    for (auto& t : tasks) EXPECT_TRUE(t->ok());
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock());
}

// The throw unwinds the coroutine frame, so the guard's destructor is the only thing here that can
// unlock the mutex.
asio::awaitable<void> lock_then_throw(AsyncMutex& m) {
    auto guard = co_await m.lock();
    throw std::runtime_error("boom");
}

TEST_F(Locks, MutexGuardReleasesOnExceptionAndMove) {
    AsyncMutex m;
    auto t = spawn(lock_then_throw(m));
    settle();
    EXPECT_TRUE(t->done);
    EXPECT_EQ(t->message(), "boom");
    EXPECT_FALSE(m.is_locked());

    auto g1 = m.try_lock();
    ASSERT_TRUE(g1);
    // Moving from *g1 leaves g1 itself engaged, but the guard inside it no longer owns the lock.
    // That is why owns_lock() is checked rather than g1.
    AsyncMutex::Guard g2 = std::move(*g1);
    EXPECT_FALSE(g1->owns_lock());
    EXPECT_TRUE(m.is_locked());
    // Assigning an empty guard must release the lock g2 held at once, not when g2 goes out of
    // scope.
    g2 = AsyncMutex::Guard();
    EXPECT_FALSE(m.is_locked());
}

asio::awaitable<void> read_and_hold(AsyncRwLock& l, Clock& clock, int id, std::vector<int>& log) {
    auto guard = co_await l.read();
    log.push_back(id);
    co_await clock.sleep(1s);
}

asio::awaitable<void> write_and_hold(AsyncRwLock& l, Clock& clock, int id, std::vector<int>& log) {
    auto guard = co_await l.write();
    log.push_back(id);
    co_await clock.sleep(1s);
}

TEST_F(Locks, RwLockSharesReadersAndQueuesLaterReadersBehindAWriter) {
    AsyncRwLock l;
    std::vector<int> log;
    spawn(read_and_hold(l, *clock, 1, log));
    spawn(read_and_hold(l, *clock, 2, log));
    settle();
    EXPECT_EQ(log, std::vector<int>({1, 2}));  // both readers inside together
    EXPECT_EQ(l.readers(), 2u);
    EXPECT_FALSE(l.try_write());

    spawn(write_and_hold(l, *clock, 10, log));
    settle();
    spawn(read_and_hold(l, *clock, 3, log));  // arrives after the writer: waits
    settle();
    EXPECT_EQ(log.size(), 2u);
    // Only readers hold the lock here, yet a new read is refused because a writer is queued.
    // Without this rule a steady flow of readers could keep the writer out for ever.
    EXPECT_FALSE(l.try_read());

    clock->advance(1s);  // readers leave; the writer goes in alone
    EXPECT_EQ(log, std::vector<int>({1, 2, 10}));
    EXPECT_TRUE(l.write_locked());
    EXPECT_EQ(l.readers(), 0u);

    clock->advance(1s);  // the writer leaves; the late reader goes in
    EXPECT_EQ(log, std::vector<int>({1, 2, 10, 3}));
    clock->advance(1s);
    EXPECT_EQ(l.readers(), 0u);
    EXPECT_FALSE(l.write_locked());
    // `w` stays alive to the end of the test, so the read attempt below meets a held write lock.
    auto w = l.try_write();
    EXPECT_TRUE(w);
    EXPECT_FALSE(l.try_read());
}

// The result is empty when the limit runs out first. If the lock is granted, `g` holds the guard
// until the coroutine ends.
asio::awaitable<void> write_within(AsyncRwLock& l, Clock& clock, bool& got) {
    auto g = co_await timeout(clock, 1s, l.write());
    got = g.has_value();
}

TEST_F(Locks, RwLockWriterGivingUpLetsQueuedReadersIn) {
    AsyncRwLock l;
    std::vector<int> log;
    // This read guard is held for the whole test, so the writer can end only by its limit. `got`
    // starts as true so that a false value proves the writer resumed and reported the timeout.
    auto reader = l.try_read();
    bool got = true;
    spawn(write_within(l, *clock, got));
    settle();
    spawn(read_and_hold(l, *clock, 7, log));
    settle();
    EXPECT_TRUE(log.empty());  // queued behind the writer

    clock->advance(1s);  // the writer's limit runs out
    EXPECT_FALSE(got);
    EXPECT_EQ(log, std::vector<int>({7}));
    // The two readers are the guard taken at the start and task 7, which is still in its 1 s
    // sleep.
    EXPECT_EQ(l.readers(), 2u);
}

// The permit is a local, so it goes back both on a normal return and when the throw unwinds the
// frame.
asio::awaitable<void> use_permit(Semaphore& s, Clock& clock, int id, std::vector<int>& log, bool fail) {
    auto permit = co_await s.acquire();
    log.push_back(id);
    co_await clock.sleep(1s);
    if (fail) throw std::runtime_error("task failed");
}

TEST_F(Locks, SemaphorePermitsComeBackThroughTheirGuards) {
    Semaphore s(2);
    std::vector<int> log;
    spawn(use_permit(s, *clock, 1, log, false));
    spawn(use_permit(s, *clock, 2, log, true));  // ends with an exception
    spawn(use_permit(s, *clock, 3, log, false));
    spawn(use_permit(s, *clock, 4, log, false));
    settle();
    EXPECT_EQ(log, std::vector<int>({1, 2}));
    EXPECT_EQ(s.available(), 0u);
    EXPECT_EQ(s.waiters(), 2u);
    EXPECT_FALSE(s.try_acquire());

    // Tasks 1 and 2 end together, one by return and one by exception. Both permits must come back
    // for 3 and 4 to enter in the same step.
    clock->advance(1s);
    EXPECT_EQ(log, std::vector<int>({1, 2, 3, 4}));
    clock->advance(1s);
    EXPECT_EQ(s.available(), 2u);

    {
        auto a = s.try_acquire();
        auto b = s.try_acquire();
        EXPECT_TRUE(a && b);
        EXPECT_FALSE(s.try_acquire());
        // An early release must disarm the guard. At the end of the block only `a` gives a permit
        // back, so the count ends at 2, not 3.
        b->release();
        EXPECT_EQ(s.available(), 1u);
    }
    EXPECT_EQ(s.available(), 2u);
}

}  // namespace
}  // namespace nimbrel::runtime::test

namespace nimbrel::runtime::test {
namespace {

// The counters are plain variables guarded by the mutex alone. The read and the write of `counter`
// are split by a suspension, so a second coroutine inside would lose an update or set `overlap`.
// Each pass destroys the guard before the permit, in reverse order of declaration.
asio::awaitable<void> count_under_lock(AsyncMutex& m, Semaphore& s, int& counter, int& inside, bool& overlap) {
    for (int i = 0; i < 50; ++i) {
        auto permit = co_await s.acquire();
        auto guard = co_await m.lock();
        if (++inside != 1) overlap = true;
        int seen = counter;
        // Give other threads every chance to run while the lock is held.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = seen + 1;
        --inside;
    }
}

TEST(LocksOnAThreadPool, MutualExclusionHoldsAcrossThreads) {
    asio::io_context io;
    AsyncMutex m;
    Semaphore s(3);
    int counter = 0, inside = 0;
    bool overlap = false;
    std::atomic<int> finished = 0;
    for (int t = 0; t < 16; ++t) {
        // The handler refers to locals of the test, which outlive it because the pool is joined
        // before the test returns. `finished` is atomic as handlers may run on several threads at
        // once.
        asio::co_spawn(io, count_under_lock(m, s, counter, inside, overlap), [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            ++finished;
        });
    }
    std::vector<std::thread> pool;
    // The coroutines are spawned before the threads start, because run() returns as soon as the
    // context has no work left. Joining the threads also makes the plain reads of `counter` and
    // `overlap` below well ordered.
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
    for (auto& th : pool) th.join();
    EXPECT_EQ(finished, 16);
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 16 * 50);
    EXPECT_EQ(s.available(), 3u);
    EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace nimbrel::runtime::test
