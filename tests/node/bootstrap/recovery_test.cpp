// The recovery loop on whole nodes: a burst of signals makes one pass and at
// most one more waits; the known anchors are tried before any peer flagged
// as anchor; an anchor already linked is registered with, not reconnected;
// referred peers are connected directly or by one punched session through
// the referring anchor; entries are lost, never waited for, while the
// activity log is held; a second start ends the first loop.
#include "nimbrel/node/recovery.hpp"

#include "node/bootstrap/bootstrap_fixture.hpp"

namespace nimbrel::node::test {
namespace {

using activity::ActivityCategory;

class RecoveryTest : public BootstrapNodesTest {
protected:
    ServiceSettings settle_ms(std::uint64_t ms) {
        ServiceSettings s;
        s.recovery_settle_ms = ms;
        return s;
    }
    void signal(TestNode& n) { n->network->conn_handle.notify_recovery(); }
    std::size_t passes() { return log.count("Recovery complete connections="); }
    static std::string text(const types::SocketAddr& a) {
        return a.address().to_string() + ":" + std::to_string(a.port());
    }
};

TEST_F(RecoveryTest, ABurstOfSignalsMakesOnePassAndOneRaisedDuringItMakesOneMore) {
    auto& n = add_peer();
    MuteHost mute("127.0.0.1");
    in_db(n, [&](storage::Storage& db) { db.upsert_known_anchor(mute.id, {mute.addr()}); });
    ASSERT_TRUE(start_recovery_loop(n.node, settle_ms(2000)));
    settle(50ms);
    signal(n);
    signal(n);
    EXPECT_TRUE(drive_until([&] { return log.count("Recovery triggered: reconnecting to anchors") == 1; }));
    // Raised during the settle: folded into this pass.
    signal(n);
    advance(2s, 500ms);
    // During the anchor phase (the mute anchor's dial): one more pass, however many.
    EXPECT_TRUE(drive_until([&] { return log.count("Recovery triggered") == 1; }));
    signal(n);
    signal(n);
    EXPECT_TRUE(drive_advancing([&] { return passes() == 1; }, 500ms));
    EXPECT_TRUE(drive_advancing([&] { return passes() == 2; }, 500ms));
    advance(40s, 500ms);
    EXPECT_EQ(passes(), 2u);
    EXPECT_EQ(log.count("Recovery triggered: reconnecting to anchors"), 2u);
    EXPECT_EQ(log.count("Recovery: anchor connect failed error="), 2u);
    const auto entries = activity(n, ActivityCategory::Recovery);
    ASSERT_EQ(entries.size(), 6u);
    for (std::size_t pass : {0u, 3u}) {
        EXPECT_EQ(entries[pass], "Recovery triggered: mesh empty");
        EXPECT_EQ(entries[pass + 1].rfind("Anchor connect failed: ", 0), 0u) << entries[pass + 1];
        EXPECT_EQ(entries[pass + 2], "Recovery complete, 0 connections");
    }
}

TEST_F(RecoveryTest, WithoutAnyAnchorAPassOnlyReportsItsEnd) {
    auto& n = add_peer();
    ASSERT_TRUE(start_recovery_loop(n.node, settle_ms(0)));
    settle(50ms);
    signal(n);
    EXPECT_TRUE(drive_until([&] { return passes() == 1; }));
    EXPECT_EQ(log.count("Recovery complete connections=0"), 1u);
    EXPECT_EQ(activity(n, ActivityCategory::Recovery),
              (std::vector<std::string>{"Recovery triggered: mesh empty", "Recovery complete, 0 connections"}));
}

TEST_F(RecoveryTest, KnownAnchorsComeBeforeFlaggedPeersAndReferralsAreConnected) {
    auto& a = add_peer(true);
    auto& direct = add_peer();
    auto& hidden = add_peer();
    auto& flagged = add_peer(true);
    auto& n = add_peer();
    // Both referred peers are registered with the anchor; `hidden` is
    // registered under an address where another node answers.
    link(direct, a);
    run(network::request_anchor_referrals(direct.net(), a->node_id));
    link(hidden, a);
    in_db(a, [&](storage::Storage& db) { db.upsert_peer(hidden->node_id, {flagged.bind}, std::nullopt); });
    run(network::request_anchor_referrals(hidden.net(), a->node_id));
    in_db(n, [&](storage::Storage& db) {
        db.upsert_known_anchor(a->node_id, {a.bind});
        db.upsert_peer(flagged->node_id, {flagged.bind}, std::nullopt);
        db.set_peer_anchor(flagged->node_id, true);
    });
    ASSERT_TRUE(start_recovery_loop(n.node, settle_ms(0)));
    settle(50ms);
    signal(n);
    EXPECT_TRUE(drive_until([&] { return passes() == 1; }));

    EXPECT_TRUE(linked(n, a));
    EXPECT_FALSE(linked(n, flagged));
    EXPECT_EQ(log.count("Recovery: connected to referred peer peer=" + types::id_to_hex(direct->node_id)), 1u);
    EXPECT_EQ(log.count("Recovery: connected via hole punch peer=" + types::id_to_hex(hidden->node_id)), 1u);
    EXPECT_TRUE(linked(n, direct));
    EXPECT_TRUE(has_session(n, hidden));
    // The completion counts the mesh links the node has at that moment.
    const std::string complete = "Recovery complete, " + std::to_string(mesh_count(n)) + " connections";
    auto entries = activity(n, ActivityCategory::Recovery);
    ASSERT_EQ(entries.size(), 5u);
    // The anchor refers its peers in no fixed order.
    std::sort(entries.begin() + 2, entries.begin() + 4);
    EXPECT_EQ(entries, (std::vector<std::string>{"Recovery triggered: mesh empty", "Connected to anchor",
                                                 "Connected to referred peer", "Connected via hole punch",
                                                 complete}));

    // Next pass: the anchor is linked already, so it is not connected again
    // but still asked; while the activity log is held the entries are lost
    // and the lines are still written.
    {
        auto held = n->activity_log->hold();
        signal(n);
        EXPECT_TRUE(drive_until([&] { return passes() == 2; }));
    }
    EXPECT_EQ(log.count("Recovery triggered: reconnecting to anchors"), 2u);
    EXPECT_EQ(activity(n, ActivityCategory::Recovery).size(), 5u);
    EXPECT_EQ(activity_count(n, "Connected to anchor"), 1u);
    EXPECT_EQ(log.count("Recovery: connected to referred peer peer=" + types::id_to_hex(direct->node_id)), 2u);
}

TEST_F(RecoveryTest, ASecondStartEndsTheFirstLoop) {
    auto& n = add_peer();
    const std::size_t before = n->tasks->running();
    ASSERT_TRUE(start_recovery_loop(n.node, settle_ms(0)));
    settle(50ms);
    EXPECT_EQ(n->tasks->running(), before + 1);
    ASSERT_TRUE(start_recovery_loop(n.node, settle_ms(0)));
    EXPECT_TRUE(drive_until([&] { return n->tasks->running() == before + 1; }));
    settle(50ms);
    EXPECT_EQ(n->tasks->running(), before + 1);
    signal(n);
    EXPECT_TRUE(drive_until([&] { return passes() == 1; }));
    settle(50ms);
    EXPECT_EQ(passes(), 1u);
}

}  // namespace
}  // namespace nimbrel::node::test
