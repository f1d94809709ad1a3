// Every wait of the kit can be abandoned: under a time limit it ends when the
// limit runs out, leaves no trace in the primitive, and the primitive then
// serves the next party as if the abandoned waiter had never been there.
#include <chrono>
#include <functional>
#include <type_traits>
#include <string>
#include <vector>

#include "harness.hpp"
#include "nimbrel/runtime/channel.hpp"
#include "nimbrel/runtime/mutex.hpp"
#include "nimbrel/runtime/oneshot.hpp"
#include "nimbrel/runtime/rw_lock.hpp"
#include "nimbrel/runtime/semaphore.hpp"
#include "nimbrel/runtime/signal.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/runtime/timeout.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace nimbrel::runtime::test {
namespace {

// Blocks one wait per case at the same time, lets a shared virtual limit of 1 s run out in two
// steps, then probes each primitive for leftovers. The setup first makes every resource
// unavailable, since a wait that could finish would prove nothing. A case pairs a function that
// starts the wait, which writes its ending into a string slot, with a check that is run once the
// limits are over.
class Cancel : public Harness {};

// Awaits `wait` under a 1 s limit and records whether the limit ran out.
template <class T>
asio::awaitable<void> limited(Clock& clock, asio::awaitable<T> wait, std::string& outcome) {
    auto op = timeout(clock, 1s, std::move(wait));
    auto result = co_await std::move(op);
    if constexpr (std::is_void_v<T>) {
        outcome = result ? "done" : "timed out";
    } else {
        // has_value() asks whether the wait finished, not what it gave: a send that completed with
        // false would still count as done.
        outcome = result.has_value() ? "done" : "timed out";
    }
}

asio::awaitable<void> limited_void(Clock& clock, asio::awaitable<void> wait, std::string& outcome) {
    try {
        // Unlike timeout, with_timeout reports the limit by throwing an Error with this text, so
        // the outcome is the message itself.
        auto op = with_timeout(clock, 1s, std::move(wait), "join timed out");
        co_await std::move(op);
        outcome = "done";
    } catch (const Error& e) {
        outcome = e.what();
    }
}

asio::awaitable<void> hold_forever(AsyncMutex& m) {
    // The guard lives in the coroutine frame and the loop below never ends, so the mutex stays
    // locked until the task is stopped.
    auto g = co_await m.lock();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    for (;;) {
        // The pair stays alive during the wait, because a signal whose senders are gone would wake
        // the receiver with false.
        auto forever = make_signal();
        auto& rx = forever.second;
        bool woke = co_await rx.wait();
        (void)woke;
    }
}

TEST_F(Cancel, EveryWaitLeavesItsQueueWhenItsLimitRunsOut) {
    AsyncMutex mutex;
    AsyncRwLock rw;
    Semaphore sem(1);
    auto [tx, rx] = make_channel<int>(1);
    auto [reply_tx, reply_rx] = make_oneshot<int>();
    auto [wake_tx, wake_rx] = make_signal();
    TaskSet set(io.get_executor());
    set.spawn(hold_forever(mutex));
    settle();

    auto held = mutex.is_locked();
    ASSERT_TRUE(held);
    // These locals keep the resources taken until the test ends: a read hold blocks the writer,
    // the single permit is out, and the value 1 fills the one-slot channel.
    auto read_hold = rw.try_read();
    auto permit = sem.try_acquire();
    tx.try_send(1);

    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(std::string&)> start;
        std::function<bool()> left_no_trace;
    };
    // Some checks use up state, such as the send check, which takes the 1 and must find no 2
    // behind it, so a check can run just once.
    std::vector<Case> cases = {
        {"mutex lock", [&](std::string& o) { return limited(*clock, mutex.lock(), o); },
         [&] { return mutex.waiters() == 0; }},
        {"write lock", [&](std::string& o) { return limited(*clock, rw.write(), o); },
         [&] { return rw.try_read().has_value(); }},  // no writer left queued ahead of readers
        {"permit", [&](std::string& o) { return limited(*clock, sem.acquire(), o); },
         [&] { return sem.waiters() == 0; }},
        {"send", [&](std::string& o) { return limited(*clock, tx.send(2), o); },
         [&] { return rx.try_recv() == 1 && !rx.try_recv(); }},  // the abandoned value never arrives
        {"receive", [&](std::string& o) { return limited(*clock, reply_rx.receive(), o); },
         [&] { return reply_tx.send(7) && reply_rx.try_receive() == 7; }},
        {"signal", [&](std::string& o) { return limited(*clock, wake_rx.wait(), o); },
         [&] { return wake_tx.notify() && wake_rx.drain() == 1; }},
        {"join", [&](std::string& o) { return limited_void(*clock, set.join(), o); },
         [&] { return set.running() == 1; }},
    };
    // Sized up front because the coroutines keep references to the elements, which growing the
    // vector would invalidate.
    std::vector<std::string> outcomes(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) spawn(cases[i].start(outcomes[i]));
    settle();
    clock->advance(999ms);
    // At 999 ms of 1000 an empty string shows that the coroutine is still waiting.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(outcomes[i], "") << cases[i].name;
    clock->advance(1ms);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string expected = std::string(cases[i].name) == "join" ? "join timed out" : "timed out";
        EXPECT_EQ(outcomes[i], expected) << cases[i].name;
        EXPECT_TRUE(cases[i].left_no_trace()) << cases[i].name;
    }
    EXPECT_EQ(clock->sleepers(), 0u);
    // Stopping the set destroys the holder's guard, which is what unlocks the mutex.
    set.stop();
    settle();
    EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace nimbrel::runtime::test
