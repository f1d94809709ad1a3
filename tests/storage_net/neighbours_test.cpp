// N2/N3 reports: whole-list replacement in one transaction, diffs, the age
// cut-off, lookups and their hit order, the own N1/N2 shares, strangers,
// candidate counts, and that the per-connection lookups use their indexes.
#include "net_fixture.hpp"

#include <algorithm>

#include "nimbrel/util/hex.hpp"

using namespace nimbrel;
using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;

namespace {

// The cases drive Storage through whole-report setters, add/remove diffs and lookups, then compare
// the answers or count the rows. Reports shift by one hop on arrival: the N1 list of a peer is
// stored as N2 under that peer as reporter, and its N2 list is stored as N3. So set_peer_n1 is
// checked with the N2 lookups and set_peer_n2 with the N3 ones.
class NeighboursTest : public NetTest {
protected:
    // Works on its own copy. It is for lists whose order a test does not pin, so that such a test
    // does not start to depend on row order.
    static std::vector<NodeId> sorted(std::vector<NodeId> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Only the id and status are filled in; the other fields keep the defaults of
    // SocialRouteEntry.
    void route(std::uint8_t n, SocialStatus status) {
        SocialRouteEntry entry;
        entry.node_id = id(n);
        entry.status = status;
        s().upsert_social_route(entry);
    }
};

}  // namespace

TEST_F(NeighboursTest, SettingAReportReplacesOnlyThatTable) {
    s().set_peer_n1(id(1), {id(10), id(11)});
    s().set_peer_n2(id(1), {id(20)});
    s().set_peer_n1(id(1), {id(12)});
    EXPECT_EQ(s().list_n2_for_reporter(id(1)), std::vector<NodeId>{id(12)});
    // An empty report is still a replacement: it has to delete the reporter's rows, not count as
    // nothing to do.
    s().set_peer_n1(id(1), {});
    EXPECT_TRUE(s().list_n2_for_reporter(id(1)).empty());
    EXPECT_EQ(s().find_in_n3(id(20)), std::vector<NodeId>{id(1)});  // N3 untouched
}

TEST_F(NeighboursTest, AFailedReplacementKeepsTheOldReport) {
    s().set_peer_n1(id(1), {id(10), id(11)});
    // The trigger refuses id(13) alone, so a list can fail part of the way through. RAISE(ABORT)
    // undoes just the failing statement and leaves an open transaction open, so bringing back the
    // deleted old rows depends on Storage rolling back.
    db().exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON reachable_n2 WHEN NEW.reachable_node_id = x'" +
              util::hex_encode(id(13)) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(s().set_peer_n1(id(1), {id(12), id(13)}), Error);
    EXPECT_EQ(sorted(s().list_n2_for_reporter(id(1))), (std::vector<NodeId>{id(10), id(11)}));
    // The diff path must be all or nothing too: id(14) stands before the refused id(13), and a
    // count of 2 shows that it was not left behind.
    EXPECT_THROW(s().add_peer_n1(id(1), {id(14), id(13)}), Error);
    EXPECT_EQ(s().list_n2_for_reporter(id(1)).size(), 2u);
    // A transaction left open after the throw would swallow later writes into it, so both failures
    // must have closed theirs.
    EXPECT_FALSE(db().in_transaction());
}

TEST_F(NeighboursTest, DiffsAddRefreshAndRemovePairs) {
    // A row is one (reporter, node) pair. The second call finds the pair (1, 10) and only moves
    // its stamp from 100 to 200, while reporter 2 adds a pair of its own: two rows, one distinct
    // node.
    s().add_peer_n1(id(1), {id(10)}, 100);
    s().add_peer_n1(id(1), {id(10)}, 200);
    s().add_peer_n1(id(2), {id(10)}, 100);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reachable_n2"), 2);
    EXPECT_EQ(int_cell("SELECT updated_at FROM reachable_n2 WHERE reporter_node_id = ?1", id(1)), 200);
    EXPECT_EQ(s().count_distinct_n2(), 1u);
    s().remove_peer_n2(id(1), {id(99)});  // never stored: no error
    s().add_peer_n2(id(1), {id(30), id(31)});
    s().remove_peer_n2(id(1), {id(30)});
    EXPECT_EQ(s().list_distinct_n3(), std::vector<NodeId>{id(31)});
    // Removal goes by pair as well, so id(10) stays known through reporter 2.
    s().remove_peer_n1(id(1), {id(10)});
    EXPECT_EQ(s().find_in_n2(id(10)), std::vector<NodeId>{id(2)});
    EXPECT_EQ(s().count_distinct_n3(), 1u);
}

TEST_F(NeighboursTest, PruneKeepsRowsStampedAtTheCutOff) {
    const std::uint64_t t0 = now();
    // With a maximum age of 0 the cut-off is t0 itself. The two rows stamped t0 - 1, one in N2 and
    // one in N3, go and make up the returned 2; the row stamped exactly t0 stays.
    s().set_peer_n1(id(1), {id(10)}, t0 - 1);
    s().set_peer_n1(id(2), {id(10)}, t0);
    s().set_peer_n2(id(1), {id(20)}, t0 - 1);
    EXPECT_EQ(s().prune_n2_n3(0), 2u);
    EXPECT_EQ(s().find_in_n2(id(10)), std::vector<NodeId>{id(2)});
    // The same edge with the real maximum age: a row exactly that old stays and one a millisecond
    // older goes, which leaves reporters 2 and 3.
    s().set_peer_n1(id(3), {id(10)}, t0 - kNeighbourReportMaxAgeMs);
    s().set_peer_n1(id(4), {id(10)}, t0 - kNeighbourReportMaxAgeMs - 1);
    EXPECT_EQ(s().prune_n2_n3(kNeighbourReportMaxAgeMs), 1u);
    EXPECT_EQ(sorted(s().find_in_n2(id(10))), sorted({id(2), id(3)}));
}

TEST_F(NeighboursTest, ClearsCountWhatTheyDelete) {
    EXPECT_EQ(s().clear_all_n2_n3(), 0u);
    s().set_peer_n1(id(1), {id(10), id(11)});
    s().set_peer_n2(id(1), {id(20)});
    s().set_peer_n1(id(2), {id(10)});
    // The order of the clears gives the counts: one N3 row of reporter 1, then its two N2 rows,
    // which leaves the single row of reporter 2 for the last call.
    EXPECT_EQ(s().clear_peer_n3(id(1)), 1u);
    EXPECT_EQ(s().clear_peer_n2(id(1)), 2u);
    EXPECT_EQ(s().clear_all_n2_n3(), 1u);
}

TEST_F(NeighboursTest, HitsComeHopTwoFirstInTargetOrder) {
    const NodeId a = id(10), b = id(11);
    // Target a is asked for first but is known only through N3, so it separates the two sort
    // rules: both N2 hits for b must still come before it, and target order decides only within a
    // hop.
    s().set_peer_n1(id(1), {b});
    s().set_peer_n1(id(2), {b});
    s().set_peer_n2(id(3), {a});
    s().set_peer_n2(id(4), {b});
    EXPECT_TRUE(s().find_any_in_n2_n3({}).empty());
    auto hits = s().find_any_in_n2_n3({a, b});
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0].target, b);
    EXPECT_EQ(hits[0].hop, 2);
    EXPECT_EQ(hits[1].target, b);
    EXPECT_EQ(hits[1].hop, 2);
    // Two reporters of the same target at the same hop have no promised order, so they are
    // compared as a sorted pair.
    EXPECT_EQ(sorted({hits[0].reporter, hits[1].reporter}), sorted({id(1), id(2)}));
    EXPECT_EQ(hits[2].target, a);
    EXPECT_EQ(hits[2].reporter, id(3));
    EXPECT_EQ(hits[2].hop, 3);
    EXPECT_EQ(hits[3].target, b);
    EXPECT_EQ(hits[3].reporter, id(4));
    EXPECT_EQ(hits[3].hop, 3);
}

TEST_F(NeighboursTest, SharesListEachNodeOnce) {
    EXPECT_TRUE(s().build_n1_share().empty());
    // id(1) is both a mesh peer and an online route and must appear once. id(2) is there only as a
    // peer and id(3) only as a route, while the disconnected id(4) is left out.
    s().add_mesh_peer(id(1), PeerSlotKind::Local, 0);
    s().add_mesh_peer(id(2), PeerSlotKind::Wide, 0);
    route(1, SocialStatus::Online);
    route(3, SocialStatus::Online);
    route(4, SocialStatus::Disconnected);
    EXPECT_EQ(sorted(s().build_n1_share()), sorted({id(1), id(2), id(3)}));

    s().set_peer_n1(id(1), {id(10), id(11)});
    s().set_peer_n1(id(2), {id(11), id(12)});
    // The N2 share merges the reports: id(11) is named by both peers and listed once, so four rows
    // give three nodes.
    EXPECT_EQ(sorted(s().build_n2_share()), sorted({id(10), id(11), id(12)}));
    EXPECT_EQ(s().count_distinct_n2(), 3u);
}

TEST_F(NeighboursTest, StrangerIsUnconnectedAndVouchedForByAConnectedPeer) {
    s().set_peer_n1(id(1), {id(10), id(2)});
    s().set_peer_n1(id(5), {id(11)});
    // With nobody connected there is no one to vouch, and a connected peer that has reported
    // nothing, id(7), does not help either.
    EXPECT_FALSE(s().random_n2_stranger({}));
    EXPECT_FALSE(s().random_n2_stranger(NodeIdSet{id(7)}));
    // The pick is random, so a single call could miss a wrongly admitted node. Twenty rounds give
    // id(2) and id(11) many chances to show up.
    for (int round = 0; round < 20; ++round) {
        auto found = s().random_n2_stranger(NodeIdSet{id(1), id(2)});
        ASSERT_TRUE(found);
        EXPECT_EQ(found->stranger, id(10));  // id(2) is connected; id(11)'s reporter is not
        EXPECT_EQ(found->reporter, id(1));
    }
}

TEST_F(NeighboursTest, CandidatesCountReportersAndMarkN3) {
    // Reporter counts come from N2 alone: id(10) has three, id(11) has one. The N3 report of id(4)
    // adds nothing to a count; it only sets the mark on id(11).
    s().set_peer_n1(id(1), {id(10), id(11)});
    s().set_peer_n1(id(2), {id(10)});
    s().set_peer_n1(id(3), {id(10)});
    s().set_peer_n2(id(4), {id(11), id(12)});  // id(12) is in N3 only
    auto candidates = s().score_n2_candidates_batch();
    // Keyed by node so that the comparison does not depend on the order of the candidates.
    std::map<NodeId, std::pair<std::int64_t, bool>> got;
    for (const auto& c : candidates) got[c.node] = {c.reporter_count, c.in_n3};
    EXPECT_EQ(got, (std::map<NodeId, std::pair<std::int64_t, bool>>{{id(10), {3, false}}, {id(11), {1, true}}}));

    // Damaged N3 values only take part in the match: they neither mark a
    // candidate nor fail the pass. A damaged N2 id fails it.
    db().exec("INSERT INTO reachable_n3 VALUES (x'01', 'text id', 1), (x'02', zeroblob(31), 1), (x'03', 7, 1), "
              "(x'05', zeroblob(0), 1)");
    // A longer value that starts with a candidate's id sorts after it and is not it.
    const NodeId ten = id(10);
    std::vector<std::uint8_t> longer(ten.begin(), ten.end());
    longer.push_back(0);
    db().prepare("INSERT INTO reachable_n3 VALUES (x'04', ?1, 1)").bind(1, longer).exec();
    got.clear();
    for (const auto& c : s().score_n2_candidates_batch()) got[c.node] = {c.reporter_count, c.in_n3};
    EXPECT_EQ(got, (std::map<NodeId, std::pair<std::int64_t, bool>>{{id(10), {3, false}}, {id(11), {1, true}}}));
    db().exec("INSERT INTO reachable_n2 VALUES (x'01', zeroblob(31), 1)");
    // EXPECT_THROW would check only the type. Catching by hand pins the message, which tells a
    // wrong length from a wrong column type.
    try {
        s().score_n2_candidates_batch();
        ADD_FAILURE() << "a 31-byte N2 id must fail the pass";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid node id length: 31");
    }
    // Takes the blob row out first, so that the text id is the only damaged N2 value and the next
    // message can come from nothing else.
    db().exec("DELETE FROM reachable_n2 WHERE reporter_node_id = x'01'");
    db().exec("INSERT INTO reachable_n2 VALUES (x'01', 'text id', 1)");
    try {
        s().score_n2_candidates_batch();
        ADD_FAILURE() << "a text N2 id must fail the pass";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Invalid column type Text at index: 0, name: reachable_node_id");
    }
}

// A node is unique to a reporter when no other reporter names it. Everything id(1) reports is also
// reported by id(2), which gives 0; id(2) alone names id(12), which gives 1.
TEST_F(NeighboursTest, UniqueNodesOfAReporter) {
    EXPECT_EQ(s().count_unique_n2_for_reporter(id(1)), 0u);
    s().set_peer_n1(id(1), {id(10), id(11)});
    s().set_peer_n1(id(2), {id(10), id(11), id(12)});
    EXPECT_EQ(s().count_unique_n2_for_reporter(id(1)), 0u);
    EXPECT_EQ(s().count_unique_n2_for_reporter(id(2)), 1u);

    // Excluded nodes never count; excluding what is not reported changes nothing.
    struct Case {
        std::vector<NodeId> excluded;
        std::uint64_t unique;
    };
    // Leaving out id(12) takes the only unique node away. Leaving out id(10), which is shared, and
    // id(99), which nobody reported, keeps the count at 1.
    for (const auto& c : {Case{{id(12)}, 0}, Case{{id(10), id(99)}, 1}, Case{{}, 1}}) {
        EXPECT_EQ(s().count_unique_n2_for_reporter(id(2), c.excluded), c.unique) << c.excluded.size();
    }
}

TEST_F(NeighboursTest, LookupsRunOnEveryConnectionUseAnIndex) {
    struct Case {
        const char* sql;
        const char* index;
    };
    // The queries are written out here, not taken from Storage, so a lookup whose SQL changes
    // needs its entry changed too. SQLite ends the names of its automatic indexes with a number,
    // so those entries match by prefix. The COVERING INDEX entries ask for more: the index alone
    // must answer the query, without reading the table.
    const Case cases[] = {
        {"SELECT reporter_node_id FROM reachable_n2 WHERE reachable_node_id = ?1", "idx_n2_reachable"},
        {"SELECT reporter_node_id FROM reachable_n3 WHERE reachable_node_id = ?1", "idx_n3_reachable"},
        {"SELECT reachable_node_id FROM reachable_n2 WHERE reporter_node_id = ?1", "sqlite_autoindex_reachable_n2"},
        {"SELECT EXISTS (SELECT 1 FROM reachable_n2 WHERE reachable_node_id = ?1 AND reporter_node_id != ?2)",
         "idx_n2_reachable"},
        {"SELECT peer_id FROM peer_neighbors WHERE neighbor_id = ?1 ORDER BY reported_at DESC",
         "idx_peer_neighbors_neighbor"},
        {"SELECT EXISTS (SELECT 1 FROM peer_neighbors WHERE neighbor_id = ?1)", "idx_peer_neighbors_neighbor"},
        {"SELECT neighbor_id FROM peer_neighbors WHERE peer_id = ?1", "sqlite_autoindex_peer_neighbors"},
        {"SELECT watcher_node_id FROM reconnect_watchers WHERE target_node_id = ?1",
         "sqlite_autoindex_reconnect_watchers"},
        {"SELECT COUNT(*) FROM worm_cooldowns WHERE target_id = ?1 AND failed_at > ?2",
         "sqlite_autoindex_worm_cooldowns"},
        {"SELECT node_id, addresses, last_seen, introduced_by, is_anchor, first_seen FROM peers WHERE node_id = ?1",
         "sqlite_autoindex_peers"},
        {"SELECT reachable_node_id, COUNT(*) FROM reachable_n2 GROUP BY reachable_node_id ORDER BY reachable_node_id",
         "COVERING INDEX idx_n2_reachable"},
        {"SELECT DISTINCT reachable_node_id FROM reachable_n3 ORDER BY reachable_node_id",
         "COVERING INDEX idx_n3_reachable"},
    };
    for (const auto& c : cases) {
        // EXPLAIN QUERY PLAN describes the query without running it, so the parameters can stay
        // unbound and the tables empty.
        auto text = plan(c.sql);
        EXPECT_NE(text.find(c.index), std::string::npos) << c.sql << "\n" << text;
    }
}
