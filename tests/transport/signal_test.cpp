// The transport's strand signal: a notify with nobody waiting is not kept
// for a later wait, a notify wakes every waiter, waits work again and again,
// and a cancelled wait throws.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "nimbrel/transport/core.hpp"

namespace nimbrel::transport::detail {
namespace {

namespace asio = boost::asio;

// Runs the context until nothing is ready to run.
void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

TEST(TransportSignal, WakesWaitersOnlyForNotifiesAfterTheyWait) {
    asio::io_context io;
    const Strand strand = asio::make_strand(io.get_executor());
    Signal signal(strand);
    // Before anyone waited: nothing to wake, and nothing kept.
    signal.notify();
    int woken_a = 0, woken_b = 0;
    auto waiter = [&](int& woken, int times) -> asio::awaitable<void> {
        for (int i = 0; i < times; ++i) {
            co_await signal.wait();
            ++woken;
        }
    };
    asio::co_spawn(strand, waiter(woken_a, 3), asio::detached);
    asio::co_spawn(strand, waiter(woken_b, 1), asio::detached);
    settle(io);
    EXPECT_EQ(woken_a, 0) << "a notify before the wait woke it";
    EXPECT_EQ(woken_b, 0);
    for (int round = 1; round <= 3; ++round) {
        asio::post(strand, [&] { signal.notify(); });
        settle(io);
        EXPECT_EQ(woken_a, round) << "round " << round;
        EXPECT_EQ(woken_b, 1) << "round " << round;
    }
    // Nobody waits now: further notifies change nothing.
    asio::post(strand, [&] { signal.notify(); });
    settle(io);
    EXPECT_EQ(woken_a, 3);
}

TEST(TransportSignal, ACancelledWaitThrowsBothBeforeAndAfterTheFirstWait) {
    for (const bool waited_before : {false, true}) {
        asio::io_context io;
        const Strand strand = asio::make_strand(io.get_executor());
        Signal signal(strand);
        if (waited_before) {
            asio::co_spawn(strand, signal.wait(), asio::detached);
            settle(io);
            asio::post(strand, [&] { signal.notify(); });
            settle(io);
        }
        asio::cancellation_signal cancel;
        bool threw = false, finished = false;
        asio::co_spawn(strand,
                       [&]() -> asio::awaitable<void> {
                           try {
                               co_await signal.wait();
                           } catch (const boost::system::system_error& e) {
                               threw = e.code() == asio::error::operation_aborted;
                           }
                           finished = true;
                       },
                       asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        settle(io);
        EXPECT_FALSE(finished) << "waited before: " << waited_before;
        asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
        settle(io);
        EXPECT_TRUE(finished) << "waited before: " << waited_before;
        EXPECT_TRUE(threw) << "waited before: " << waited_before;
    }
}

}  // namespace
}  // namespace nimbrel::transport::detail
