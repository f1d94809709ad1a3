// The rebalance cycle on a whole node: its first pass at once, its start
// time in the timer state from then on, and a gone actor failing every
// pass without ending the cycle.
#include "nimbrel/node/rebalance_cycle.hpp"

#include "nimbrel/node/diagnostics.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node::test {
namespace {

class RebalanceCycleTest : public NodesTest {
protected:
    static ServiceSettings every(std::uint64_t secs) {
        ServiceSettings s;
        s.rebalance_period_secs = secs;
        return s;
    }
};

TEST_F(RebalanceCycleTest, TheFirstPassRunsAtOnceAndStampsItsStart) {
    auto& a = add_node();
    EXPECT_EQ(timer_state(*a.node), (TimerState{0, 0}));
    const std::uint64_t start = clock->now_ms();
    ASSERT_TRUE(start_rebalance_cycle(a.node, every(600)));
    EXPECT_TRUE(drive_until([&] { return timer_state(*a.node).rebalance_last_ms != 0; }));
    EXPECT_EQ(timer_state(*a.node), (TimerState{start, 0}));
    advance(600s, 10s);
    EXPECT_EQ(timer_state(*a.node).rebalance_last_ms, start + 600'000);
    EXPECT_EQ(log.count("Rebalance failed"), 0u);
}

TEST_F(RebalanceCycleTest, WithTheActorGoneEveryPassFailsAndTheCycleGoesOn) {
    auto& a = add_node();
    const connection::ConnHandle real = a->network->conn_handle;
    a->network->conn_handle = connection::ConnHandle(runtime::Sender<connection::ConnCommand>{});
    const std::uint64_t start = clock->now_ms();
    ASSERT_TRUE(start_rebalance_cycle(a.node, every(10)));
    advance(25s);
    EXPECT_EQ(log.count("Rebalance failed error=actor dropped"), 3u);
    // Stamped before each pass, failed or not.
    EXPECT_EQ(timer_state(*a.node).rebalance_last_ms, start + 20'000);
    run(a->close());
    a->network->conn_handle = real;
}

}  // namespace
}  // namespace nimbrel::node::test
