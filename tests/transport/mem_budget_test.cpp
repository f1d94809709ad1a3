// The byte budget that frames being read count against: nested bounds, waits
// past them, and refusal of the waits that could never end.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

#include "nimbrel/runtime/byte_budget.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::runtime {
namespace {

namespace asio = boost::asio;

// A grow started in the background; `result` is "" once granted, else the error.
struct Grow {
    std::optional<std::string> result;
};

void start(asio::io_context& io, ByteReservation& r, std::size_t total, Grow& g,
           asio::cancellation_signal* cancel = nullptr) {
    auto task = [](ByteReservation& r, std::size_t total, Grow& g) -> asio::awaitable<void> {
        try {
            co_await r.grow_to(total);
            g.result = "";
        } catch (const std::exception& e) {
            g.result = e.what();
        }
    };
    if (cancel) {
        asio::co_spawn(io, task(r, total, g), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
        asio::co_spawn(io, task(r, total, g), asio::detached);
    }
    io.poll();
    io.restart();
}

void settle(asio::io_context& io) {
    io.poll();
    io.restart();
}

TEST(FrameBudget, GrowsWithinBothLevelsAndWaitsPastEither) {
    asio::io_context io;
    auto process = ByteBudget::make(100);
    auto conn_a = process->child(60);
    auto conn_b = process->child(60);
    ByteReservation a1(conn_a), a2(conn_a), b1(conn_b);

    Grow g;
    start(io, a1, 50, g);
    EXPECT_EQ(g.result, "");
    // Past the connection's bound: waits, while a1 could still go on.
    Grow w;
    start(io, a2, 20, w);
    EXPECT_FALSE(w.result);
    EXPECT_EQ(conn_a->waiting(), 1u);
    // Past the process's bound, from the other connection.
    Grow wb;
    start(io, b1, 55, wb);
    EXPECT_FALSE(wb.result);
    EXPECT_EQ(process->held(), 50u);

    // a1 lets go: both fit now.
    a1.release();
    settle(io);
    EXPECT_EQ(w.result, "");
    EXPECT_EQ(wb.result, "");
    EXPECT_EQ(conn_a->held(), 20u);
    EXPECT_EQ(process->held(), 75u);

    // Dropping a reservation gives its bytes back.
    { ByteReservation gone = std::move(b1); }
    EXPECT_EQ(process->held(), 20u);
    EXPECT_EQ(conn_b->held(), 0u);
}

TEST(FrameBudget, WaitsThatCouldNeverEndAreRefused) {
    asio::io_context io;
    auto process = ByteBudget::make(1000);
    auto conn = process->child(64);
    ByteReservation r1(conn), r2(conn);
    Grow g1, g2;
    start(io, r1, 32, g1);
    start(io, r2, 32, g2);
    ASSERT_EQ(g1.result, "");
    ASSERT_EQ(g2.result, "");

    // Both holders want more than the connection has left: the first waits
    // (the second may still end), the second would close the circle and is
    // refused at once.
    Grow more1, more2;
    start(io, r1, 64, more1);
    EXPECT_FALSE(more1.result);
    start(io, r2, 48, more2);
    EXPECT_EQ(more2.result, kByteBudgetRefused);
    // The refused reader ends and lets go; the first goes on.
    r2.release();
    settle(io);
    EXPECT_EQ(more1.result, "");
    EXPECT_EQ(conn->held(), 64u);

    // More than a bound can ever give: refused without waiting.
    ByteReservation big(conn);
    Grow too_big;
    start(io, big, 65, too_big);
    EXPECT_EQ(too_big.result, kByteBudgetRefused);
}

TEST(FrameBudget, AnInnerWaitOnTheOuterBoundWaitsWhileOthersCanEnd) {
    asio::io_context io;
    auto process = ByteBudget::make(100);
    auto conn_a = process->child(100);
    auto conn_b = process->child(100);
    ByteReservation a(conn_a), b(conn_b);
    Grow ga, gb;
    start(io, a, 60, ga);
    start(io, b, 40, gb);
    // a's every holder waits, but on the process's bound: b may still end.
    Grow more;
    start(io, a, 80, more);
    EXPECT_FALSE(more.result);
    b.release();
    settle(io);
    EXPECT_EQ(more.result, "");

    // Once every holder in the process waits, the newest is refused.
    ByteReservation c(conn_b);
    Grow gc;
    start(io, c, 20, gc);
    ASSERT_EQ(gc.result, "");
    Grow more_a, more_c;
    start(io, a, 90, more_a);
    EXPECT_FALSE(more_a.result);
    start(io, c, 30, more_c);
    EXPECT_EQ(more_c.result, kByteBudgetRefused);
}

TEST(FrameBudget, CancelledWaitLeavesTheQueueAndKeepsWhatItHeld) {
    asio::io_context io;
    auto process = ByteBudget::make(100);
    auto conn = process->child(50);
    ByteReservation r1(conn), r2(conn);
    Grow g1, g2;
    start(io, r1, 40, g1);
    start(io, r2, 5, g2);
    asio::cancellation_signal cancel;
    Grow waiting;
    start(io, r2, 20, waiting, &cancel);
    EXPECT_FALSE(waiting.result);
    EXPECT_EQ(conn->waiting(), 1u);
    cancel.emit(asio::cancellation_type::terminal);
    settle(io);
    ASSERT_TRUE(waiting.result);
    EXPECT_NE(*waiting.result, "");
    EXPECT_EQ(conn->waiting(), 0u);
    EXPECT_EQ(r2.held(), 5u);
    // A later release grants nothing to the cancelled wait.
    r1.release();
    settle(io);
    EXPECT_EQ(conn->held(), 5u);
}

}  // namespace
}  // namespace nimbrel::runtime
