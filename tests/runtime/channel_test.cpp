// Channels: the bounded command queue, the folding wake-up signal and the
// one-shot reply with its "actor dropped" failure.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "nimbrel/runtime/channel.hpp"
#include "nimbrel/runtime/oneshot.hpp"
#include "nimbrel/runtime/signal.hpp"
#include "nimbrel/runtime/timeout.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace nimbrel::runtime::test {
namespace {

// Plays both ends of channels, one-shots and signals against each other and checks what one end
// learns when the other acts, stalls or disappears. Helper coroutines turn awaited results and
// thrown errors into strings, numbers and flags owned by the test, which therefore must outlive
// them. The tests alternate between spawning, letting coroutines run with settle or advance, and
// calling the non-waiting functions directly, so a coroutine's progress is read after it has had a
// turn.
class Channels : public Harness {};

asio::awaitable<void> send_one(Sender<int> tx, int value, std::vector<std::string>& log) {
    bool queued = co_await tx.send(value);
    log.push_back((queued ? "queued " : "refused ") + std::to_string(value));
}

// An empty result means closed and drained, so values sent before the close are still collected
// before the flag is set.
asio::awaitable<void> receive_all(Receiver<int>& rx, std::vector<int>& got, bool& closed) {
    for (;;) {
        auto v = co_await rx.recv();
        if (!v) break;
        got.push_back(*v);
    }
    closed = true;
}

TEST_F(Channels, BoundedQueueMakesSendersWaitAndTrySendDrop) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    EXPECT_EQ(tx.try_send(2), TrySend::sent);
    EXPECT_EQ(tx.try_send(3), TrySend::full);  // dropped, and it says so

    std::vector<std::string> log;
    spawn(send_one(tx, 4, log));
    spawn(send_one(tx, 5, log));
    settle();
    EXPECT_TRUE(log.empty());  // both wait for room
    EXPECT_EQ(tx.try_send(6), TrySend::full);  // no overtaking of waiting senders

    EXPECT_EQ(rx.try_recv(), 1);
    settle();
    EXPECT_EQ(log, std::vector<std::string>({"queued 4"}));
    // Taking 1 made room for the sender that waited first, so the queue now holds 2 and 4. Sender
    // 5 gets in as these two leave.
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 4);
    settle();
    EXPECT_EQ(rx.try_recv(), 5);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_EQ(log, std::vector<std::string>({"queued 4", "queued 5"}));
}

TEST_F(Channels, ReceiverDrainsThenSeesCloseWhenTheLastSenderGoes) {
    auto [tx, rx] = make_channel<int>(8);
    std::vector<int> got;
    bool closed = false;
    spawn(receive_all(rx, got, closed));
    settle();
    {
        Sender<int> second = tx;
        tx.try_send(1);
        second.try_send(2);
        // After this move tx is still in scope but no longer counts as a sender. The channel
        // therefore closes when second and gone are destroyed at the end of the block, before the
        // receiver has had a turn to take the three values.
        Sender<int> gone = std::move(tx);  // moving a sender does not count twice
        gone.try_send(3);
    }
    settle();
    EXPECT_EQ(got, std::vector<int>({1, 2, 3}));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(rx.is_closed());
}

asio::awaitable<void> send_within(Sender<int> tx, Clock& clock, int value, bool& in_time) {
    // The outer optional tells whether the limit ran out; the bool inside it, whether the value
    // was queued, is not looked at here.
    auto queued = co_await timeout(clock, 1s, tx.send(value));
    in_time = queued.has_value();
}

TEST_F(Channels, ASendAbandonedWhileWaitingForRoomIsNeverQueued) {
    auto [tx, rx] = make_channel<int>(1);
    tx.try_send(1);
    // Starts as true so that false proves the coroutine ran to its end and wrote it.
    bool in_time = true;
    spawn(send_within(tx, *clock, 2, in_time));
    clock->advance(1s);
    EXPECT_FALSE(in_time);
    EXPECT_EQ(rx.try_recv(), 1);
    // Gives a leftover sender the chance to use the freed slot; without this turn the empty queue
    // below would prove little.
    settle();
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_EQ(tx.try_send(3), TrySend::sent);
}

// The shape of every request to an actor: a command carrying its reply sender.
struct Command {
    int question;
    OneshotSender<int> reply;
};

asio::awaitable<void> ask(Sender<Command> tx, int question, std::string& answer) {
    // No structured bindings and no temporaries in co_await expressions
    // inside coroutines (GCC 12, see runtime-api notes).
    auto reply = make_oneshot<int>();
    auto& reply_rx = reply.second;
    // The reply sender moves into the command and ask keeps just the receiver, so destroying the
    // command anywhere ends the wait below with an error.
    Command command{question, std::move(reply.first)};
    auto sending = tx.send(std::move(command));
    co_await std::move(sending);  // if not queued, the command and its reply sender were dropped
    try {
        answer = std::to_string(co_await reply_rx.receive());
    } catch (const Error& e) {
        answer = e.what();
    }
}

TEST_F(Channels, RequestsFailWithActorDroppedWhenTheActorGoesAway) {
    auto [tx, rx] = make_channel<Command>(1);
    std::string served, queued, waiting, late;
    spawn(ask(tx, 1, served));
    spawn(ask(tx, 2, queued));
    spawn(ask(tx, 3, waiting));  // waits for room
    settle();

    // Taking question 1 frees the single slot for question 2 while question 3 goes on waiting.
    // That leaves one queued command and one blocked sender for the moment the receiver goes away.
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->reply.send(first->question * 10));
    settle();
    EXPECT_EQ(served, "10");

    // The actor stops: queued commands are dropped with their reply senders,
    // the waiting sender is refused, and later requests fail at once.
    { auto stopping = std::move(rx); }
    settle();
    EXPECT_EQ(queued, "actor dropped");
    EXPECT_EQ(waiting, "actor dropped");
    spawn(ask(tx, 4, late));
    settle();
    EXPECT_EQ(late, "actor dropped");
    EXPECT_EQ(tx.try_send(Command{5, {}}), TrySend::closed);
    EXPECT_TRUE(tx.is_closed());
}

asio::awaitable<void> await_reply(OneshotReceiver<std::string> rx, std::string& out) {
    try {
        out = co_await rx.receive();
    } catch (const Error& e) {
        out = std::string("error: ") + e.what();
    }
}

// Asks the same receiver twice, so the second string shows what is left after the first answer or
// error has been taken.
asio::awaitable<void> await_reply_twice(OneshotReceiver<std::string> rx, std::string& first, std::string& second) {
    for (auto* out : {&first, &second}) {
        try {
            *out = co_await rx.receive();
        } catch (const Error& e) {
            *out = std::string("error: ") + e.what();
        }
    }
}

// Keeps three states apart: a value, an empty result while the sender may still answer, and an
// exception once no answer can come.
std::string try_reply(OneshotReceiver<std::string>& rx) {
    try {
        auto got = rx.try_receive();
        return got ? *got : "nothing yet";
    } catch (const Error& e) {
        return std::string("error: ") + e.what();
    }
}

TEST_F(Channels, OneshotDeliversOnceAndReportsEveryWayOfEnding) {
    std::string answered, dropped, failed;
    {
        auto [tx, rx] = make_oneshot<std::string>();
        spawn(await_reply(std::move(rx), answered));
        settle();
        EXPECT_TRUE(tx.send("pong"));
        EXPECT_FALSE(tx.send("again"));
    }
    {
        auto [tx, rx] = make_oneshot<std::string>();
        spawn(await_reply(std::move(rx), dropped));
        settle();
        auto gone = std::move(tx);
    }
    {
        auto [tx, rx] = make_oneshot<std::string>();
        // The failure is set before anyone waits and the sender is gone by the time the waiter
        // runs, yet the stored error must win over "actor dropped".
        tx.fail(std::make_exception_ptr(Error("No probe data available")));
        spawn(await_reply(std::move(rx), failed));
    }
    settle();
    EXPECT_EQ(answered, "pong");
    EXPECT_EQ(dropped, "error: actor dropped");
    EXPECT_EQ(failed, "error: No probe data available");

    // Whatever ended it, an answer is taken once: asking again fails at once.
    struct Ending {
        const char* name;
        std::function<void(OneshotSender<std::string>&)> end;
        std::string first;
    };
    // Each entry ends a one-shot in its own way and names the text the first ask must give. The
    // dropped case moves the sender into a local, because destroying that local is what drops it.
    const std::vector<Ending> endings = {
        {"answered", [](auto& tx) { tx.send("pong"); }, "pong"},
        {"failed", [](auto& tx) { tx.fail(std::make_exception_ptr(Error("No probe data available"))); },
         "error: No probe data available"},
        {"dropped", [](auto& tx) { auto gone = std::move(tx); }, "error: actor dropped"},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.name);
        std::string first, second;
        auto [tx, rx] = make_oneshot<std::string>();
        // Here the receiver is already waiting when the ending comes; the second pair below is
        // ended first and polled afterwards, so both orders are covered.
        spawn(await_reply_twice(std::move(rx), first, second));
        settle();
        e.end(tx);
        settle();
        EXPECT_EQ(first, e.first);
        EXPECT_EQ(second, "error: actor dropped");

        auto [tx2, rx2] = make_oneshot<std::string>();
        e.end(tx2);
        EXPECT_EQ(try_reply(rx2), e.first);
        EXPECT_EQ(try_reply(rx2), "error: actor dropped");
    }

    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("nobody listens"));  // dropped silently
}

// The sleep keeps the loop away from wait(), so a wake raised meanwhile stays pending and is found
// by the next wait. A false result means that the senders are gone.
asio::awaitable<void> woken_loop(SignalReceiver rx, Clock& clock, int& passes) {
    for (;;) {
        bool woken = co_await rx.wait();
        if (!woken) break;
        ++passes;
        co_await clock.sleep(2s);  // a pass takes a while
    }
}

TEST_F(Channels, SignalFoldsManyWakesIntoOne) {
    auto [tx, rx] = make_signal();
    int passes = 0;
    // True means this call raised a new pending wake; false here means one was already pending.
    EXPECT_TRUE(tx.notify());
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(tx.notify());  // folded into the pending one
    auto loop = spawn(woken_loop(std::move(rx), *clock, passes));
    clock->advance(10s);
    EXPECT_EQ(passes, 1);

    // Wakes raised during a pass start exactly one more pass after it.
    SignalSender other = tx;
    EXPECT_TRUE(tx.notify());
    // Stops 1 s into the 2 s pass, so the three wakes below arrive while the loop is busy. They
    // fold into one, and passes goes from 2 to 3 rather than to 5.
    clock->advance(1s);
    EXPECT_EQ(passes, 2);
    tx.notify();
    other.notify();
    tx.notify();
    clock->advance(10s);
    EXPECT_EQ(passes, 3);

    // The loop ends once every sender is gone.
    { auto a = std::move(tx), b = std::move(other); }
    settle();
    EXPECT_TRUE(loop->ok());
}

TEST_F(Channels, SignalDrainTakesAPendingWakeWithoutWaiting) {
    auto [tx, rx] = make_signal();
    EXPECT_EQ(rx.drain(), 0u);
    tx.notify();
    tx.notify();
    // The count is 1 after two wakes because a pending wake is a flag, not a tally; taking it lets
    // the next notify return true again.
    EXPECT_EQ(rx.drain(), 1u);
    EXPECT_EQ(rx.drain(), 0u);
    EXPECT_TRUE(tx.notify());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // With the receiver gone, false means that nobody can be woken, although no wake was taken
    // since the last notify.
    EXPECT_FALSE(tx.notify());
}

}  // namespace
}  // namespace nimbrel::runtime::test
