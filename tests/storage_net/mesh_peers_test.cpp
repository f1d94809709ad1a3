// Mesh slots, reported neighbour lists (one transaction per list), the
// seven-day gossip boundary and the diversity scores.
#include "net_fixture.hpp"

#include <map>

#include "nimbrel/util/hex.hpp"

using namespace nimbrel;
using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;

namespace {
// Adds nothing to NetTest; it gives these tests a suite name of their own.
class MeshTest : public NetTest {};
}  // namespace

TEST_F(MeshTest, ReRegisteringASlotKeepsItsDiffSequence) {
    s().add_mesh_peer(id(1), PeerSlotKind::Local, 0, 100);
    s().update_mesh_peer_seq(id(1), 7);
    // The second registration must update the row in place. Deleting and inserting it again would
    // lose the sequence 7, while kind, priority and connection time are meant to change.
    s().add_mesh_peer(id(1), PeerSlotKind::Preferred, 100, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mesh_peers"), 1);
    EXPECT_EQ(text_cell("SELECT slot_kind FROM mesh_peers WHERE node_id = ?1", id(1)), "preferred");
    EXPECT_EQ(int_cell("SELECT priority FROM mesh_peers WHERE node_id = ?1", id(1)), 100);
    EXPECT_EQ(int_cell("SELECT connected_at FROM mesh_peers WHERE node_id = ?1", id(1)), 200);
    EXPECT_EQ(int_cell("SELECT last_diff_seq FROM mesh_peers WHERE node_id = ?1", id(1)), 7);

    // Id 9 has no slot. Neither call may fail, and the update must not create a row.
    s().update_mesh_peer_seq(id(9), 3);
    s().remove_mesh_peer(id(9));
    EXPECT_EQ(count("SELECT COUNT(*) FROM mesh_peers"), 1);
}

TEST_F(MeshTest, ListsNewestSlotFirstAndCountsExactKinds) {
    s().add_mesh_peer(id(1), PeerSlotKind::Local, 0, 100);
    s().add_mesh_peer(id(2), PeerSlotKind::Wide, -3, 200);
    // Written past the PeerSlotKind parameter to get a kind text with a capital letter into the
    // table.
    auto raw = db().prepare("INSERT INTO mesh_peers (node_id, slot_kind, priority, connected_at) VALUES (?1, 'Local', 0, 50)");
    raw.bind(1, id(3));
    raw.exec();
    // Connection times are 200, 100 and 50, which gives the order id 2, id 1, id 3.
    auto rows = s().list_mesh_peers();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].node_id, id(2));
    EXPECT_EQ(rows[0].slot_kind, "wide");
    EXPECT_EQ(rows[0].priority, -3);
    EXPECT_EQ(rows[2].slot_kind, "Local");  // the stored text, not parsed
    // The kind is compared with its case, so the row holding "Local" is not counted, although it
    // is listed.
    EXPECT_EQ(s().count_mesh_peers_by_kind(PeerSlotKind::Local), 1u);
    EXPECT_EQ(s().clear_all_mesh_peers(), 3u);
    EXPECT_TRUE(s().list_mesh_peers().empty());
}

TEST_F(MeshTest, ReportedListSkipsOwnIdAndReporter) {
    std::vector<GossipPeerInfo> entries{{id(100), false}, {id(1), true}, {id(2), true}, {id(3), false}};
    // Id 100 is our own id and id 1 is the reporter, so two of the four entries are skipped. The
    // result counts the stored rows, not the entries given.
    EXPECT_EQ(s().store_peer_neighbors(id(1), entries, id(100)), 2u);
    EXPECT_EQ(int_cell("SELECT is_anchor FROM peer_neighbors WHERE neighbor_id = ?1", id(2)), 1);
    EXPECT_EQ(int_cell("SELECT is_anchor FROM peer_neighbors WHERE neighbor_id = ?1", id(3)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM peer_neighbors"), 2);

    // The same reporter and neighbour again: flag and report time are overwritten and the row
    // count stays 2.
    s().store_peer_neighbor(id(1), id(2), false, now() + 9);
    EXPECT_EQ(count("SELECT COUNT(*) FROM peer_neighbors"), 2);
    EXPECT_EQ(int_cell("SELECT is_anchor FROM peer_neighbors WHERE neighbor_id = ?1", id(2)), 0);
    EXPECT_EQ(int_cell("SELECT reported_at FROM peer_neighbors WHERE neighbor_id = ?1", id(2)),
              static_cast<std::int64_t>(now() + 9));
}

TEST_F(MeshTest, AReportedListIsStoredWholeOrNotAtAll) {
    // A failure on the third entry must not leave the first two behind.
    db().exec("CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON peer_neighbors WHEN NEW.neighbor_id = x'" +
              util::hex_encode(id(3)) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<GossipPeerInfo> entries{{id(1), false}, {id(2), false}, {id(3), false}};
    // Ids 1 and 2 are accepted before id 3 is refused, so an empty table afterwards proves a
    // rollback.
    EXPECT_THROW(s().store_peer_neighbors(id(9), entries, id(100)), Error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM peer_neighbors"), 0);
    // The failed call must also close its transaction, or the connection would be left inside it
    // for the next caller.
    EXPECT_FALSE(db().in_transaction());
}

TEST_F(MeshTest, TwoHopLookups) {
    EXPECT_FALSE(s().lookup_in_two_hop(id(5)));
    EXPECT_TRUE(s().get_two_hop_set().empty());
    s().store_peer_neighbor(id(1), id(5), false, 100);
    s().store_peer_neighbor(id(2), id(5), false, 200);
    s().store_peer_neighbor(id(2), id(6), false, 200);
    EXPECT_TRUE(s().lookup_in_two_hop(id(5)));
    // Reporters come newest report first: id 2 at 200, then id 1 at 100.
    EXPECT_EQ(s().list_peers_with_neighbor(id(5)), (std::vector<NodeId>{id(2), id(1)}));
    // Two peers report id 5, but the set holds it once.
    EXPECT_EQ(s().get_two_hop_set(), (NodeIdSet{id(5), id(6)}));
    EXPECT_EQ(s().get_peer_neighbor_ids(id(2)).size(), 2u);
    EXPECT_EQ(s().prune_stale_neighbors(1, 201), 1u);  // cut-off 200: only the row at 100 goes
    EXPECT_EQ(s().list_peers_with_neighbor(id(5)), std::vector<NodeId>{id(2)});
}

TEST_F(MeshTest, GossipListHasPeersSeenInTheLastSevenDays) {
    const std::uint64_t t0 = now();
    s().add_peer(id(1), t0 - kGossipMaxAgeMs);      // exactly seven days ago: out
    s().add_peer(id(2), t0 - kGossipMaxAgeMs + 1);  // a millisecond later: in
    s().add_peer(id(3), t0);
    s().set_peer_anchor(id(3), true);
    auto list = s().build_gossip_list();
    // Collected in a map, so the check does not depend on the order of the list and compares the
    // anchor flags as well.
    std::map<NodeId, bool> got;
    for (const auto& info : list) got[info.node_id] = info.is_anchor;
    EXPECT_EQ(got, (std::map<NodeId, bool>{{id(2), false}, {id(3), true}}));
    // A clock before the epoch reads as 0: the cut-off is seven days before it.
    EXPECT_EQ(s().build_gossip_list(0).size(), 3u);
}

TEST_F(MeshTest, DiversityScoresFavourUncoveredNeighbourhoods) {
    s().add_peer(id(1), 100);  // oldest
    s().add_peer(id(2), 200);
    s().add_peer(id(3), 300);  // no reports: no entry
    s().add_peer(id(4), 400);  // most recently seen
    for (std::uint8_t n : {10, 11, 12, 13}) s().store_peer_neighbor(id(1), id(n), false);
    s().store_peer_neighbor(id(2), id(20), false);
    s().store_peer_neighbor(id(4), id(10), false);
    s().store_peer_neighbor(id(9), id(30), false);  // reporter not in peers: ignored

    // Id 10 counts as already covered. A score is the share of a peer's reported neighbours that
    // are not covered: id 1 has 11, 12 and 13 out of four, 0.75; id 2 has one of one, 1.0; id 4
    // has none of one, 0.0.
    auto scores = s().compute_peer_diversity_scores(NodeIdSet{id(10)});
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0].peer, id(2));
    EXPECT_DOUBLE_EQ(scores[0].score, 1.0);
    EXPECT_EQ(scores[1].peer, id(1));
    EXPECT_DOUBLE_EQ(scores[1].score, 0.75);
    EXPECT_EQ(scores[2].peer, id(4));
    EXPECT_DOUBLE_EQ(scores[2].score, 0.0);

    // With nothing covered, all three score 1.0 and the last-seen times 400, 200 and 100 decide
    // the order.
    auto all_new = s().compute_peer_diversity_scores({});
    ASSERT_EQ(all_new.size(), 3u);
    EXPECT_EQ(all_new[0].peer, id(4));  // equal scores: most recently seen first
    EXPECT_EQ(all_new[1].peer, id(2));
    EXPECT_EQ(all_new[2].peer, id(1));
}

TEST_F(MeshTest, DiversityScoresFailOnADamagedNeighbourOfAKnownPeer) {
    s().add_peer(id(1), 100);
    s().store_peer_neighbor(id(1), id(10), false);
    // Runs one statement with a peer id bound to ?1, for rows whose neighbour value is no valid id
    // and so could not be written through a NodeId.
    auto poke = [&](const char* sql, const NodeId& peer) {
        auto st = db().prepare(sql);
        st.bind(1, peer);
        st.exec();
    };
    // Damaged rows of a reporter that is no known peer are never read.
    poke("INSERT INTO peer_neighbors VALUES (?1, zeroblob(31), 0, 1)", id(9));
    poke("INSERT INTO peer_neighbors VALUES (?1, 'text', 0, 1)", id(9));
    // Both damaged rows belong to id 9, which is not in peers; the one score is that of id 1.
    EXPECT_EQ(s().compute_peer_diversity_scores({}).size(), 1u);

    poke("INSERT INTO peer_neighbors VALUES (?1, zeroblob(31), 0, 1)", id(1));
    // Caught by hand instead of with EXPECT_THROW, because the message is checked too: it has to
    // name the actual length.
    try {
        s().compute_peer_diversity_scores({});
        ADD_FAILURE() << "a 31-byte neighbour id must fail the scores";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid node id length: 31");
    }
    // Clears the 31-byte rows of both reporters, so that the failure below can only come from the
    // text value. The 'text' row of id 9 has length 4 and stays.
    db().exec("DELETE FROM peer_neighbors WHERE length(neighbor_id) = 31");
    poke("INSERT INTO peer_neighbors VALUES (?1, 'text', 0, 1)", id(1));
    // Text in place of a blob must fail the scores as well, once it belongs to a known peer.
    EXPECT_THROW(s().compute_peer_diversity_scores({}), Error);
}
