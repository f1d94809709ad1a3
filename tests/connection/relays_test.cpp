// Relay candidates by stage, the anchor's referral rationing, redirects,
// the advertised anchor address and the application of routing diffs.
#include <gtest/gtest.h>

#include <cstring>

#include "connection/rebalance_fixture.hpp"
#include "nimbrel/connection/neighbour_caps.hpp"
#include "nimbrel/connection/relays.hpp"

namespace nimbrel::connection::test {
namespace {

using Relays = std::vector<RelayCandidate>;

// Every test works on one manager, reached through the plain reference below. No lock is held
// between steps, so relays_for can take it for itself.
class RelaysTest : public ManagerFixture {
protected:
    // Must stay declared ahead of the manager reference, because members are initialised in
    // declaration order and that reference is taken through this handle.
    ManagerHandle handle = make();

    // Runs the lookup under the manager's lock and returns the candidates in the order found.
    // Capturing by reference works here because the lambda object lives until run has returned the
    // result.
    Relays relays_for(const NodeId& target) {
        return run([&]() -> asio::awaitable<Relays> {
            auto locking = handle->lock();
            auto locked = co_await std::move(locking);
            auto finding = find_relays_for(*locked, target);
            co_return co_await std::move(finding);
        }());
    }

    // Stores a route that carries just the target and its tree; the other fields keep their
    // defaults.
    void route_with_tree(const NodeId& target, std::vector<NodeId> tree) {
        with_db([&](storage::Storage& db) {
            types::SocialRouteEntry route;
            route.node_id = target;
            route.preferred_tree = std::move(tree);
            db.upsert_social_route(route);
        });
    }

    // The tests run one step at a time; each step locks for itself when it must.
    ConnectionManager& manager = **handle->try_lock();
};

TEST_F(RelaysTest, CandidatesComeStageByStageWithoutRepeats) {
    auto target = ordered_id(200);
    auto p = [](int i) { return ordered_id(static_cast<std::uint8_t>(i)); };
    // One table row is one full scenario. Each expected pair is a candidate and its hop: 0 for
    // tree members and N2 reporters of the target, 1 for those that know it or a tree member
    // through N3.
    struct Case {
        const char* name;
        std::vector<std::pair<NodeId, PeerSlotKind>> mesh;
        std::vector<NodeId> tree;  // empty: no route
        std::vector<NodeId> n2_reporters;
        std::vector<std::pair<NodeId, NodeId>> n3_reports;  // (reporter, reported node)
        Relays expected;
    };
    const auto L = PeerSlotKind::Local;
    const auto P = PeerSlotKind::Preferred;
    // In the first case the tree gives five connected members. The preferred slots 2 and 4 go
    // first, then 1 fills the third place, so 3 and 5 are cut and reporter 6 is never reached.
    std::vector<Case> cases = {
        {"five connected tree members: three, preferred slots first, no reporter asked",
         {{p(1), L}, {p(2), P}, {p(3), L}, {p(4), P}, {p(5), L}, {p(6), L}},
         {p(1), p(2), p(3), p(4), p(5)},
         {p(6)},
         {},
         {{p(2), 0}, {p(4), 0}, {p(1), 0}}},
        {"a tree member that also reports the target is listed once",
         {{p(1), L}, {p(6), L}},
         {p(1)},
         {p(1), p(6)},
         {},
         {{p(1), 0}, {p(6), 0}}},
        {"no route, no connected N2 reporter, two connected N3 reporters: hop 1",
         {{p(7), L}, {p(8), L}},
         {},
         {p(9)},
         {{p(7), target}, {p(8), target}, {p(10), target}},
         {{p(7), 1}, {p(8), 1}}},
        {"an N3 reporter that also reports in N2 keeps hop 0",
         {{p(6), L}, {p(7), L}},
         {},
         {p(6)},
         {{p(6), target}, {p(7), target}},
         {{p(6), 0}, {p(7), 1}}},
        {"reporters of a tree member's N3 come before the target's own N3",
         {{p(7), L}, {p(8), L}},
         {p(11)},
         {},
         {{p(7), target}, {p(8), p(11)}},
         {{p(8), 1}, {p(7), 1}}},
        {"the connected target itself in its tree is its own candidate",
         {{target, L}},
         {target},
         {},
         {},
         {{target, 0}}},
        {"reporters without a mesh entry are never candidates",
         {},
         {p(1), p(2)},
         {p(3), p(4)},
         {{p(5), target}},
         {}},
    };
    // The cases share one manager and one database, so mesh entries, reports and the route are
    // wiped first; a leftover reporter would show up as an extra candidate in the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.connections.clear();
        with_db([&](storage::Storage& db) {
            db.clear_all_n2_n3();
            db.remove_social_route(target);
            // Storage shifts reports by one step: what a reporter lists as its N1 is our N2, and
            // its N2 is our N3.
            for (const auto& r : c.n2_reporters) db.add_peer_n1(r, {target});
            for (const auto& [r, node] : c.n3_reports) db.add_peer_n2(r, {node});
        });
        if (!c.tree.empty()) route_with_tree(target, c.tree);
        // Tree members and reporters become candidates only through these entries, which is why
        // the last case, with none, expects an empty list.
        for (const auto& [id, kind] : c.mesh) add_entry(manager, id, kind, {});
        EXPECT_EQ(relays_for(target), c.expected);
    }
}

TEST_F(RelaysTest, ReferralUseLimitFollowsTableSize) {
    // (entries registered, times each is handed out before it is gone)
    for (auto [entries, uses] : {std::pair{49, 3}, std::pair{50, 2}, std::pair{51, 1}}) {
        SCOPED_TRACE(entries);
        manager.referrals.clear();
        // The entries start unused and without a disconnect time, so only the use limit can remove
        // them.
        for (int i = 0; i < entries; ++i) {
            auto id = ordered_id(static_cast<std::uint8_t>(i), 1);
            manager.referrals[id] = ReferralEntry{std::nullopt, {"203.0.113.1:4433"}, id, 1000, 0};
        }
        // Asking for 1000 exceeds every table size here, so a round hands out each remaining entry
        // once. With 49 entries each id is counted three times. Five rounds leave room for an
        // entry to be handed out too often, which the exact count below would catch.
        std::map<NodeId, int> handed;
        for (int round = 0; round < 5 && !manager.referrals.empty(); ++round) {
            for (const auto& r : pick_referrals(manager, valid_id(), 1000)) ++handed[r.node_id];
        }
        EXPECT_TRUE(manager.referrals.empty());
        ASSERT_EQ(handed.size(), static_cast<std::size_t>(entries));
        for (const auto& [id, n] : handed) EXPECT_EQ(n, uses);
    }
}

TEST_F(RelaysTest, ReferralsSkipRequesterAndDisconnectedAndPreferFreshEntries) {
    auto requester = ordered_id(1);
    auto older = ordered_id(2);
    auto newer = ordered_id(3);
    auto gone_at_limit = ordered_id(4);
    auto gone_past_limit = ordered_id(5);
    std::uint64_t now = manager.now_ms();
    // The requester and both disconnected entries get higher fourth values than the two valid
    // ones. If either skip rule failed, one of them would be picked before the newer entry's 2000.
    manager.referrals[requester] = ReferralEntry{std::nullopt, {"a"}, requester, 5000, 0};
    manager.referrals[older] = ReferralEntry{std::nullopt, {"b"}, older, 1000, 0};
    manager.referrals[newer] = ReferralEntry{std::nullopt, {"c"}, newer, 2000, 0};
    // Exactly 120,000 ms after the disconnect the entry is withheld but kept in the table; one
    // millisecond more and the pick deletes it.
    manager.referrals[gone_at_limit] = ReferralEntry{now - 120'000, {"d"}, gone_at_limit, 9000, 0};
    manager.referrals[gone_past_limit] = ReferralEntry{now - 120'001, {"e"}, gone_past_limit, 9000, 0};

    // With both use counts at 0 the larger fourth value decides, so 2000 beats 1000. This pick
    // raises the newer entry's count to 1, which turns the order round in the next call.
    auto picked = pick_referrals(manager, requester, 1);
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0], (protocol::AnchorReferral{newer, {"c"}}));
    picked = pick_referrals(manager, requester, 10);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].node_id, older);  // use count 0 before the newer one's 1
    EXPECT_EQ(picked[1].node_id, newer);

    EXPECT_EQ(manager.referrals.count(gone_past_limit), 0u);
    ASSERT_EQ(manager.referrals.count(gone_at_limit), 1u);
    // Being passed over costs nothing: neither the withheld entry nor the requester's own has its
    // use count raised.
    EXPECT_EQ(manager.referrals.at(gone_at_limit).use_count, 0u);
    EXPECT_EQ(manager.referrals.at(requester).use_count, 0u);
}

TEST_F(RelaysTest, ZeroCountStillRemovesEntriesAtTheFallenLimit) {
    // Ten entries have already been used twice and forty once. Two uses are still allowed at 49
    // entries but are the limit at 50.
    for (int i = 0; i < 50; ++i) {
        auto id = ordered_id(static_cast<std::uint8_t>(i), 2);
        manager.referrals[id] = ReferralEntry{std::nullopt, {}, id, 0, i < 10 ? 2u : 1u};
    }
    // The limit has to come from the size before removal. If it were worked out again after the
    // first deletion, 49 entries would allow three uses and the other nine would stay.
    EXPECT_TRUE(pick_referrals(manager, valid_id(), 0).empty());
    EXPECT_EQ(manager.referrals.size(), 40u);  // limit 2 at 50 entries
}

TEST_F(RelaysTest, RedirectNamesFirstMeshPeerWithStoredAddress) {
    auto refused = ordered_id(1);
    auto bare = ordered_id(2);
    auto with_addr = ordered_id(3);
    auto pick = [&](const NodeId& who) {
        return run([&]() -> asio::awaitable<std::optional<types::PeerWithAddress>> {
            auto picking = pick_random_redirect_peer(manager, who);
            co_return co_await std::move(picking);
        }());
    };
    // The only mesh peer with an address is the refused one itself, so there is nobody to name.
    add_entry(manager, refused, PeerSlotKind::Local, {});
    with_db([&](storage::Storage& db) { db.upsert_peer(refused, {addr("198.51.100.1", 1)}, std::nullopt); });
    EXPECT_EQ(pick(refused), std::nullopt);

    // This peer is known to storage but has no address, so it cannot be named. That leaves one
    // eligible peer and makes the result the same on every call.
    add_entry(manager, bare, PeerSlotKind::Local, {});
    add_entry(manager, with_addr, PeerSlotKind::Wide, {});
    with_db([&](storage::Storage& db) {
        db.add_peer(bare);
        db.upsert_peer(with_addr, {addr("198.51.100.7", 4433), addr("198.51.100.8", 4433)}, std::nullopt);
    });
    // Only the first of the two stored addresses is passed on.
    types::PeerWithAddress expected{types::id_to_hex(with_addr), {"198.51.100.7:4433"}};
    EXPECT_EQ(pick(refused), expected);
    EXPECT_EQ(pick(refused), expected);
}

TEST_F(RelaysTest, AdvertisedAddressOnlyAsAnchorAndOnlyPublic) {
    EXPECT_EQ(build_anchor_advertised_addr(manager), std::nullopt);
    manager.is_anchor->store(true);
    manager.endpoint = transport::Endpoint::bind(pool.io.get_executor(), transport::test::loopback_config());
    EXPECT_EQ(build_anchor_advertised_addr(manager), std::nullopt);  // loopback only
    manager.bind_addr = addr("0.0.0.0", 4433);
    EXPECT_EQ(build_anchor_advertised_addr(manager), std::nullopt);
    // The external mapping supplies both host and port: 50123 is advertised, not the bound 4433.
    manager.upnp_external_addr = addr("203.0.113.7", 50123);
    EXPECT_EQ(build_anchor_advertised_addr(manager), "203.0.113.7:50123");
    // The public address is still set here, so the empty result comes from the anchor flag alone.
    manager.is_anchor->store(false);
    EXPECT_EQ(build_anchor_advertised_addr(manager), std::nullopt);
    // Gives up the manager's endpoint before the fixture is torn down.
    manager.endpoint = {};
}

// Adds helpers that read the effect of a diff straight from the database tables, next to the count
// the call returns.
class RoutingDiffTest : public RelaysTest {
protected:
    std::uint64_t apply(const NodeId& reporter, const protocol::NodeListUpdatePayload& update) {
        return run([&]() -> asio::awaitable<std::uint64_t> {
            auto applying = process_routing_diff(manager, reporter, update);
            co_return co_await std::move(applying);
        }());
    }
    // Returns -1 when the reporter has no mesh_peers row, so a missing row cannot be mistaken for
    // a stored sequence number.
    std::int64_t stored_seq(const NodeId& reporter) {
        std::int64_t seq = -1;
        with_db([&](storage::Storage& db) {
            auto s = db.db().prepare("SELECT last_diff_seq FROM mesh_peers WHERE node_id = ?1");
            s.bind(1, std::span<const std::uint8_t>(reporter));
            if (s.step()) seq = s.int64(0);
        });
        return seq;
    }
    std::size_t rows(const char* table, const NodeId& reporter) {
        std::size_t n = 0;
        with_db([&](storage::Storage& db) {
            // A table name cannot be a bound parameter in SQL, so it is joined into the text;
            // callers pass literals. COUNT yields one row even for an empty table, so the step
            // result needs no check.
            auto s = db.db().prepare(std::string("SELECT COUNT(*) FROM ") + table + " WHERE reporter_node_id = ?1");
            s.bind(1, std::span<const std::uint8_t>(reporter));
            s.step();
            n = s.u64(0);
        });
        return n;
    }

    NodeId reporter = ordered_id(9);
    NodeId mesh_peer = ordered_id(10);
    NodeId stranger = ordered_id(11);
};

TEST_F(RoutingDiffTest, OwnIdAndMeshPeersAreLeftOutOfTheCount) {
    add_entry(manager, reporter, PeerSlotKind::Local, {});
    add_entry(manager, mesh_peer, PeerSlotKind::Local, {});
    // The sequence number is read from this row; without it stored_seq would stay at -1.
    with_db([&](storage::Storage& db) { db.add_mesh_peer(reporter, PeerSlotKind::Local, 0); });

    // The lists are N1 added, N1 removed, N2 added, N2 removed, after the sequence number. Our own
    // id is dropped from both additions, while a mesh peer is dropped from N1 only.
    protocol::NodeListUpdatePayload update{7, {our_id, mesh_peer, stranger}, {}, {our_id, mesh_peer}, {}};
    EXPECT_EQ(apply(reporter, update), 2u);  // stranger in N1, mesh peer in N2
    EXPECT_EQ(rows("reachable_n2", reporter), 1u);
    EXPECT_EQ(rows("reachable_n3", reporter), 1u);
    EXPECT_EQ(stored_seq(reporter), 7);

    // Removals are counted by id, not by deleted row: id 12 was never reported, yet the total is 1
    // + 2 = 3.
    EXPECT_EQ(apply(reporter, {3, {}, {stranger}, {}, {mesh_peer, ordered_id(12)}}), 3u);
    EXPECT_EQ(rows("reachable_n2", reporter), 0u);
    EXPECT_EQ(rows("reachable_n3", reporter), 0u);
    EXPECT_EQ(stored_seq(reporter), 3);  // stored as received, lower or not

    // An empty diff changes no rows but still records its sequence number.
    EXPECT_EQ(apply(reporter, {5, {}, {}, {}, {}}), 0u);
    EXPECT_EQ(stored_seq(reporter), 5);
}

TEST_F(RoutingDiffTest, ReportedListsAreCappedBeforeTheyAreStored) {
    // Writes the counter into the first four bytes, so ids from separate ranges never collide. The
    // fixed last byte keeps the id for 0 from being all zeros.
    auto ids = [](std::uint32_t from, std::uint32_t n) {
        std::vector<NodeId> out;
        for (std::uint32_t i = from; i < from + n; ++i) {
            NodeId id{};
            std::memcpy(id.data(), &i, sizeof i);
            id[31] = 7;
            out.push_back(id);
        }
        return out;
    };
    // One oversized list keeps its last entries; duplicates count once.
    auto big = ids(0, kMaxReportedIds + 1);
    // The list now holds two entries more than the cap but only one distinct id more, so just one
    // id is dropped.
    big.push_back(big.back());
    EXPECT_EQ(apply(reporter, {1, big, {}, {}, {}}), kMaxReportedIds);
    EXPECT_EQ(rows("reachable_n2", reporter), kMaxReportedIds);

    // Later diffs cannot grow the reporter's share past the cap; the newest rows stay.
    clock->advance(std::chrono::seconds(1));
    auto fresh = ids(1'000'000, 500);
    EXPECT_EQ(apply(reporter, {2, {}, {}, fresh, {}}), 500u);
    EXPECT_EQ(apply(reporter, {3, fresh, {}, {}, {}}), 500u);
    // The table was full, so storing 500 new rows pushed out 500 older ones. The clock step above
    // is what makes the new rows the later ones.
    EXPECT_EQ(rows("reachable_n2", reporter), kMaxReportedIds);
    std::vector<NodeId> found;
    with_db([&](storage::Storage& db) { found = db.find_in_n2(fresh.front()); });
    EXPECT_EQ(found, std::vector<NodeId>{reporter});
    // N2 and N3 have separate shares: filling one up leaves the other's rows alone.
    EXPECT_EQ(rows("reachable_n3", reporter), 500u);

    // A removal list past the cap is cut like an addition list: its last
    // distinct ids are removed, the rest never reach the database.
    auto flood = ids(2'000'000, 3 * kMaxReportedIds);
    // The real ids go last so that they survive the cut. The kept part is these 500 plus cap - 500
    // unknown ids, and the repeated last id takes no place.
    flood.insert(flood.end(), fresh.begin(), fresh.end());
    flood.push_back(fresh.back());
    // Each list counts as a full cap although only 500 rows per table match, hence twice the cap
    // here and cap - 500 rows left in N2.
    EXPECT_EQ(apply(reporter, {4, {}, flood, {}, flood}), 2 * kMaxReportedIds);
    EXPECT_EQ(rows("reachable_n2", reporter), kMaxReportedIds - 500);
    EXPECT_EQ(rows("reachable_n3", reporter), 0u);
}

}  // namespace
}  // namespace nimbrel::connection::test
