// The anchor registration cycle on whole nodes: the first pass at once,
// stamped before any network work; a linked anchor re-registered with and
// asked for referrals without a new connect, our own id among the known
// anchors passed over; referred peers connected; referrals asked for at 9
// mesh links and not at 10; and with the connection actor gone every pass
// still runs to its end.
#include "nimbrel/node/anchor_cycle.hpp"

#include "nimbrel/node/diagnostics.hpp"
#include "node/bootstrap/bootstrap_fixture.hpp"

namespace nimbrel::node::test {
namespace {

using activity::ActivityCategory;

class AnchorCycleTest : public BootstrapNodesTest {
protected:
    static ServiceSettings every(std::uint64_t secs) {
        ServiceSettings s;
        s.anchor_register_period_secs = secs;
        return s;
    }
};

TEST_F(AnchorCycleTest, ALinkedAnchorIsReRegisteredAndItsReferralsConnected) {
    auto& a = add_peer(true);
    auto& r = add_peer();
    auto& n = add_peer();
    link(r, a);
    run(network::request_anchor_referrals(r.net(), a->node_id));
    link(n, a);
    in_db(n, [&](storage::Storage& db) {
        db.upsert_peer(a->node_id, {a.bind}, std::nullopt);
        db.set_peer_anchor(a->node_id, true);
        db.upsert_known_anchor(n->node_id, {n.bind});
        db.upsert_known_anchor(a->node_id, {a.bind});
    });
    const std::uint64_t start = clock->now_ms();
    ASSERT_TRUE(start_anchor_register_cycle(n.node, every(600)));
    EXPECT_EQ(timer_state(*n.node).anchor_register_last_ms, 0u);
    EXPECT_TRUE(drive_until([&] { return linked(n, r); }));
    EXPECT_TRUE(drive_until(
        [&] { return log.count("Anchor cycle: connected to referred peer peer=" + types::id_to_hex(r->node_id)) == 1; }));
    EXPECT_EQ(timer_state(*n.node).anchor_register_last_ms, start);
    EXPECT_EQ(activity(n, ActivityCategory::Anchor),
              (std::vector<std::string>{"Re-registered with anchor", "Low connections (1), requesting referrals",
                                        "Connected to referred peer"}));
    // Neither the linked anchor nor our own entry was dialled.
    EXPECT_EQ(log.count("Anchor cycle: connect failed"), 0u);
    EXPECT_EQ(log.count("Anchor cycle: referral request failed"), 0u);

    // One period on: the next pass, stamped at its start.
    advance(600s, 10s);
    EXPECT_TRUE(drive_until([&] { return activity_count(n, "Re-registered with anchor") == 2; }));
    EXPECT_EQ(timer_state(*n.node).anchor_register_last_ms, start + 600'000);
    EXPECT_EQ(activity_count(n, "Low connections (2), requesting referrals"), 1u);
}

TEST_F(AnchorCycleTest, ReferralsAreAskedForBelowTenMeshLinksOnly) {
    for (const std::size_t links : {std::size_t{9}, std::size_t{10}}) {
        SCOPED_TRACE(links);
        auto& a = add_peer(true);
        auto& n = add_peer();
        link(n, a);
        in_db(n, [&](storage::Storage& db) {
            db.upsert_peer(a->node_id, {a.bind}, std::nullopt);
            db.set_peer_anchor(a->node_id, true);
            db.upsert_known_anchor(a->node_id, {a.bind});
        });
        for (std::size_t i = 1; i < links; ++i) link(n, add_peer());
        ASSERT_EQ(mesh_count(n), links);
        ASSERT_TRUE(start_anchor_register_cycle(n.node, every(600)));
        EXPECT_TRUE(drive_until([&] { return activity_count(n, "Re-registered with anchor") == 1; }));
        // The second pass begins once the first has ended.
        advance(600s, 10s);
        EXPECT_TRUE(drive_until([&] { return activity_count(n, "Re-registered with anchor") == 2; }));
        const std::string low = "Low connections (" + std::to_string(links) + "), requesting referrals";
        EXPECT_EQ(activity_count(n, low), links < 10 ? 2u : 0u);
        EXPECT_EQ(mesh_count(n), links);
        run(n->close());
    }
}

TEST_F(AnchorCycleTest, WithTheActorGoneEveryPassStillRunsToItsEnd) {
    auto& a = add_peer(true);
    auto& n = add_peer();
    in_db(n, [&](storage::Storage& db) { db.upsert_known_anchor(a->node_id, {a.bind}); });
    const connection::ConnHandle real = n->network->conn_handle;
    n->network->conn_handle = connection::ConnHandle(runtime::Sender<connection::ConnCommand>{});
    ASSERT_TRUE(start_anchor_register_cycle(n.node, every(10)));
    // The known anchor cannot be used without the actor; each pass ends there.
    auto anchor_failures = [&] {
        return log.count("Anchor cycle: connect failed") + log.count("Anchor cycle: referral request failed");
    };
    EXPECT_TRUE(drive_until([&] { return anchor_failures() == 1; }));
    EXPECT_EQ(activity_count(n, "Low connections (0), requesting referrals"), 1u);
    advance(10s);
    EXPECT_TRUE(drive_until([&] { return anchor_failures() == 2; }));
    EXPECT_EQ(activity_count(n, "Low connections (0), requesting referrals"), 2u);
    EXPECT_EQ(activity_count(n, "Re-registered with anchor"), 0u);
    EXPECT_EQ(activity_count(n, "Initiating anchor self-verification probe"), 0u);
    run(n->close());
    n->network->conn_handle = real;
}

}  // namespace
}  // namespace nimbrel::node::test
