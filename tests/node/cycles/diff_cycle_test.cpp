// The routing-diff cycle and the full-state broadcast between whole nodes:
// the full state carries every N1 peer and the N2 share with empty removed
// lists, sends nothing when both are empty yet moves the sequence on, and
// replaces the diff on its ticks (the first after span - interval seconds).
#include "nimbrel/node/diff_cycle.hpp"

#include "nimbrel/network/diffs.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node::test {
namespace {

class DiffCycleTest : public NodesTest {
protected:
    std::uint64_t next_seq(TestNode& n) { return run(n->network->conn_handle.get_diff_data()).seq; }
    // Hours of virtual time pass in large steps: no keep-alive falls due
    // meanwhile, so the links stay as they were made.
    TestNode& quiet_node() {
        return add_node([](NodeOptions& o) { o.network.mesh_limits.keepalive_period = std::chrono::hours(1000); });
    }
    static ServiceSettings every(std::uint64_t interval_secs) {
        ServiceSettings s;
        s.diff_interval_secs = interval_secs;
        return s;
    }
};

TEST_F(DiffCycleTest, AnEmptyFullStateSendsNothingButMovesTheSequenceOn) {
    auto& a = quiet_node();
    const std::uint64_t before = next_seq(a);
    EXPECT_EQ(run(network::broadcast_full_state(*a->network)), 0u);
    EXPECT_EQ(next_seq(a), before + 2);

    // As a cycle where every tick is a full state: nothing is logged.
    ASSERT_TRUE(start_diff_cycle(a.node, every(14'400)));
    advance(14'400s * 2, 3'600s);
    EXPECT_EQ(log.count("Full N1/N2 state broadcast"), 0u);
    EXPECT_EQ(next_seq(a), before + 2 + 3 + 1);
}

TEST_F(DiffCycleTest, TheFullStateCarriesN1AndTheN2ShareToEveryPeer) {
    auto& a = quiet_node();
    auto& b = quiet_node();
    auto& c = quiet_node();
    link(a, b);
    link(a, c);
    // An N2 node a learnt of after both links were made.
    types::NodeId far{};
    far.fill(0x77);
    in_db(a, [&](storage::Storage& db) { db.add_peer_n1(b->node_id, {far}); });
    ASSERT_FALSE(in_db(a, [](storage::Storage& db) { return db.build_n2_share(); }).empty());

    EXPECT_EQ(run(network::broadcast_full_state(*a->network)), 2u);
    for (TestNode* peer : {&b, &c}) {
        // a's N1 (less the receiver itself) as the receiver's N2 through a,
        // a's N2 as its N3.
        EXPECT_TRUE(drive_until([&] {
            return in_db(*peer, [&](storage::Storage& db) { return db.find_in_n3(far); }) ==
                   std::vector<types::NodeId>{a->node_id};
        }));
    }
    const auto b_sees = in_db(b, [&](storage::Storage& db) { return db.list_n2_for_reporter(a->node_id); });
    EXPECT_NE(std::find(b_sees.begin(), b_sees.end(), c->node_id), b_sees.end());
}

TEST_F(DiffCycleTest, EverySecondTickIsTheFullStateWithAnIntervalOf7000) {
    auto& a = quiet_node();
    auto& b = quiet_node();
    link(a, b);
    ASSERT_TRUE(start_diff_cycle(a.node, every(7'000)));
    // Tick 1 (at once): the diff reporting b.
    EXPECT_TRUE(drive_until([&] { return log.count("Broadcast routing diff count=1") == 1; }));
    EXPECT_EQ(log.count("Full N1/N2 state broadcast"), 0u);
    // Tick 2: the full state, no diff.
    advance(7'000s, 500s);
    EXPECT_TRUE(drive_until([&] { return log.count("Full N1/N2 state broadcast (4h cycle) count=1") == 1; }));
    // Tick 3: a diff with nothing changed since the full state: nothing sent.
    advance(7'000s, 500s);
    EXPECT_EQ(log.count("Broadcast routing diff"), 1u);
    // Tick 4: the full state again.
    advance(7'000s, 500s);
    EXPECT_TRUE(drive_until([&] { return log.count("Full N1/N2 state broadcast (4h cycle) count=1") == 2; }));
    EXPECT_EQ(log.count("Broadcast routing diff"), 1u);
}

TEST_F(DiffCycleTest, WithTheIntervalOf120TheFirstFullStateIsTick120) {
    auto& a = quiet_node();
    auto& b = quiet_node();
    link(a, b);
    ASSERT_TRUE(start_diff_cycle(a.node, every(120)));
    // Tick 1 (at once) sends its diff over the real link before the clock
    // moves: a jump while it is in flight would time the receiver's read out.
    EXPECT_TRUE(drive_until([&] { return log.count("Broadcast routing diff count=1") == 1; }));
    // Ticks 2 to 119 (up to 14,160 s): diffs only.
    advance(14'160s, 120s);
    EXPECT_EQ(log.count("Full N1/N2 state broadcast"), 0u);
    EXPECT_EQ(log.count("Broadcast routing diff count=1"), 1u);
    // Tick 120, at 14,280 s.
    advance(120s, 120s);
    EXPECT_TRUE(drive_until([&] { return log.count("Full N1/N2 state broadcast (4h cycle) count=1") == 1; }));
}

}  // namespace
}  // namespace nimbrel::node::test
