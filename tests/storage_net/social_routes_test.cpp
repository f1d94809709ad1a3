// Social routes: reading damaged rows, the upsert's never-backwards times,
// the targeted updates, and the builders and rebuild with their counts.
#include "net_fixture.hpp"

#include <algorithm>

#include "nimbrel/util/hex.hpp"

using namespace nimbrel;
using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;

namespace {

// Routes are stored whole with entry and upsert_social_route, or built by Storage from profiles,
// follows and peer records, which the helpers insert directly. The cases then read the route back
// or look at the raw column, since reading replaces damaged text with fallbacks and the two views
// can differ. Times are in milliseconds and are measured against the fixture's clock.
class RoutesTest : public NetTest {
protected:
    // Uses the storage codec, so the planted lists have the form that the builders read.
    static std::string ids_json(std::initializer_list<std::uint8_t> ns) {
        std::vector<NodeId> ids;
        for (auto n : ns) ids.push_back(id(n));
        return node_ids_to_json(ids);
    }
    // Replaces an earlier profile of the same node. Both lists are raw JSON text, so a caller with
    // no ids passes "[]".
    void profile(std::uint8_t n, const std::string& recent_json, const std::string& preferred_json) {
        auto st = db().prepare(
            "INSERT OR REPLACE INTO profiles (node_id, display_name, bio, updated_at, recent_peers, preferred_peers) "
            "VALUES (?1, 'name', '', 1, ?2, ?3)");
        st.bind_all(id(n), recent_json, preferred_json);
        st.exec();
    }
    void follow(std::uint8_t n) {
        auto st = db().prepare("INSERT INTO follows (node_id) VALUES (?1)");
        st.bind(1, id(n));
        st.exec();
    }
    // A column name cannot be bound as a parameter, so the name and value are joined into the SQL.
    // The value must be a full SQL literal with its own quotes, such as 'Online' in single quotes.
    void set_column(const char* column, const std::string& sql_value, std::uint8_t n) {
        auto st = db().prepare(std::string("UPDATE social_routes SET ") + column + " = " + sql_value +
                               " WHERE node_id = ?1");
        st.bind(1, id(n));
        st.exec();
    }
    // Uses one time for both stamps and values that differ from the fallbacks, such as Worm, so
    // that a column lost on the way shows up. The relation keeps its default.
    SocialRouteEntry entry(std::uint8_t n, std::int64_t last_seen) {
        SocialRouteEntry route;
        route.node_id = id(n);
        route.addresses = {addr("192.0.2.1:4433")};
        route.peer_addresses = {PeerWithAddress{util::hex_encode(id(2)), {"198.51.100.1:1"}}};
        route.status = SocialStatus::Online;
        route.last_connected_ms = last_seen;
        route.last_seen_ms = last_seen;
        route.reach_method = ReachMethod::Worm;
        route.preferred_tree = {id(n), id(3)};
        return route;
    }
    static std::vector<NodeId> sorted(std::vector<NodeId> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

}  // namespace

TEST_F(RoutesTest, UpsertRoundTripsAndNeverMovesTimesBack) {
    s().upsert_social_route(entry(1, 200));
    auto route = s().get_social_route(id(1));
    ASSERT_TRUE(route);
    EXPECT_EQ(route->addresses.size(), 1u);
    ASSERT_EQ(route->peer_addresses.size(), 1u);
    EXPECT_EQ(route->peer_addresses[0].a, std::vector<std::string>{"198.51.100.1:1"});
    EXPECT_EQ(route->reach_method, ReachMethod::Worm);
    EXPECT_EQ(route->preferred_tree, (std::vector<NodeId>{id(1), id(3)}));
    // Pins the stored JSON with its short keys n and a; rows already on disk would stop being
    // readable if the keys changed.
    EXPECT_EQ(text_cell("SELECT peer_addresses FROM social_routes WHERE node_id = ?1", id(1)),
              "[{\"n\":\"" + util::hex_encode(id(2)) + "\",\"a\":[\"198.51.100.1:1\"]}]");

    // An upsert that arrives late with time 100 must not pull the stored 200 back, yet its status
    // and empty address list still replace the stored ones. Only the two times take the larger
    // value; the 300 further down moves them on.
    auto older = entry(1, 100);
    older.addresses = {};
    older.status = SocialStatus::Disconnected;
    s().upsert_social_route(older);
    route = s().get_social_route(id(1));
    EXPECT_EQ(route->last_seen_ms, 200);
    EXPECT_EQ(route->last_connected_ms, 200);
    EXPECT_TRUE(route->addresses.empty());  // the other columns take the new values
    EXPECT_EQ(route->status, SocialStatus::Disconnected);
    s().upsert_social_route(entry(1, 300));
    EXPECT_EQ(s().get_social_route(id(1))->last_seen_ms, 300);
    EXPECT_TRUE(s().has_social_route(id(1)));
    EXPECT_FALSE(s().has_social_route(id(9)));
    EXPECT_FALSE(s().get_social_route(id(9)));
}

TEST_F(RoutesTest, DamagedColumnsReadAsTheirFallbacks) {
    s().upsert_social_route(entry(1, 200));
    set_column("status", "'Online'", 1);
    set_column("reach_method", "'teleport'", 1);
    set_column("relation", "'mutual'", 1);
    set_column("addresses", R"('["192.0.2.9:9","nope"]')", 1);
    // Damage is handled differently per list: above, one bad address is dropped and the good one
    // kept, but here the list with a misshapen element reads as empty.
    set_column("peer_addresses", R"('[{"n":"x","a":[]},{"n":1}]')", 1);
    set_column("preferred_tree", "'not json'", 1);
    auto route = s().get_social_route(id(1));
    ASSERT_TRUE(route);
    EXPECT_EQ(route->status, SocialStatus::Disconnected);
    EXPECT_EQ(route->reach_method, ReachMethod::Direct);
    EXPECT_EQ(route->relation, SocialRelation::Follow);
    EXPECT_EQ(route->addresses.size(), 1u);
    EXPECT_TRUE(route->peer_addresses.empty());
    EXPECT_TRUE(route->preferred_tree.empty());
    // Writing back a route that was just read makes the fallbacks permanent: the unknown 'mutual'
    // is stored as 'follow' from here on.
    s().upsert_social_route(*route);
    EXPECT_EQ(text_cell("SELECT relation FROM social_routes WHERE node_id = ?1", id(1)), "follow");

    // Times have no fallback. An unreadable one throws, and in the list it takes the readable
    // routes down with it.
    set_column("last_seen_ms", "'yesterday'", 1);
    EXPECT_THROW(s().get_social_route(id(1)), Error);
    EXPECT_THROW(s().list_social_routes(), Error);
}

TEST_F(RoutesTest, TargetedUpdates) {
    // Starts with stamps 1,000,000 ms ahead of the clock. A connect sets both times to now even if
    // that moves them back, unlike the upsert, which would keep the later ones.
    auto future = entry(1, static_cast<std::int64_t>(now()) + 1'000'000);
    future.status = SocialStatus::Disconnected;
    s().upsert_social_route(future);
    s().touch_social_route_connect(id(1), {addr("[2001:db8::2]:7")}, ReachMethod::Inbound);
    auto route = s().get_social_route(id(1));
    EXPECT_EQ(route->status, SocialStatus::Online);
    EXPECT_EQ(route->last_seen_ms, static_cast<std::int64_t>(now()));
    EXPECT_EQ(route->last_connected_ms, static_cast<std::int64_t>(now()));
    EXPECT_EQ(route->reach_method, ReachMethod::Inbound);
    ASSERT_EQ(route->addresses.size(), 1u);

    s().touch_social_route_connect(id(9), {}, ReachMethod::Direct);  // no route: nothing
    EXPECT_EQ(count("SELECT COUNT(*) FROM social_routes"), 1);

    // The address is stored as given, without parsing. The raw column therefore shows it while the
    // typed reader, which skips what it cannot parse, returns no address.
    s().update_social_route_address(id(1), "somewhere:else");
    EXPECT_EQ(text_cell("SELECT addresses FROM social_routes WHERE node_id = ?1", id(1)), R"(["somewhere:else"])");
    EXPECT_TRUE(s().get_social_route(id(1))->addresses.empty());

    s().set_social_route_status(id(1), SocialStatus::Disconnected);
    EXPECT_EQ(s().get_social_route(id(1))->status, SocialStatus::Disconnected);
    // The caller supplies the time here, so last_seen_ms becomes now() + 5 and not the clock's own
    // value.
    s().update_social_route_peer_addrs(id(1), {}, now() + 5);
    EXPECT_TRUE(s().get_social_route(id(1))->peer_addresses.empty());
    EXPECT_EQ(s().get_social_route(id(1))->last_seen_ms, static_cast<std::int64_t>(now() + 5));
    s().update_social_route_preferred_tree(id(1), {id(4)});
    EXPECT_EQ(s().get_social_route(id(1))->preferred_tree, std::vector<NodeId>{id(4)});
    s().remove_social_route(id(1));
    // Removing a route that is already gone is not an error.
    s().remove_social_route(id(1));
    EXPECT_FALSE(s().has_social_route(id(1)));
}

TEST_F(RoutesTest, StaleRoutesOldestFirst) {
    const auto t0 = static_cast<std::int64_t>(now());
    // With a limit of 60,000 the cut-off is t0 - 60,000, and only routes strictly older are stale:
    // 60,001 counts, 60,000 does not.
    s().upsert_social_route(entry(1, t0 - 60'000));  // exactly at the cut-off: not stale
    s().upsert_social_route(entry(2, t0 - 60'001));
    s().upsert_social_route(entry(3, t0 - 120'000));
    auto stale = s().list_stale_social_routes(60'000);
    ASSERT_EQ(stale.size(), 2u);
    EXPECT_EQ(stale[0].node_id, id(3));
    EXPECT_EQ(stale[1].node_id, id(2));
    // A limit larger than the clock's value puts the cut-off before time zero. In unsigned
    // arithmetic it would wrap to a huge time and make all three routes stale, so nothing may be
    // returned.
    EXPECT_TRUE(s().list_stale_social_routes(now() + 1).empty());
    // The full list runs the other way round, with the most recently seen route first.
    EXPECT_EQ(s().list_social_routes()[0].node_id, id(1));
}

TEST_F(RoutesTest, PeerAddressesComeFromTheFirstTenRecentPeers) {
    EXPECT_TRUE(s().build_peer_addresses_for(id(1)).empty());  // no profile
    // Twelve recent peers against a limit of ten: ids 20 to 29 are taken in the order of the
    // profile, 30 and 31 fall off. Only id(20) has a peer record, so the others show that missing
    // records neither drop an entry nor free a place for a later one.
    profile(1, ids_json({20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}), "[]");
    s().upsert_peer(id(20), {addr("192.0.2.20:1"), addr("[fe80::14%2]:2")}, std::nullopt);
    auto list = s().build_peer_addresses_for(id(1));
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0].n, util::hex_encode(id(20)));
    EXPECT_EQ(list[0].a, (std::vector<std::string>{"192.0.2.20:1", "[fe80::14%2]:2"}));
    EXPECT_EQ(list[9].n, util::hex_encode(id(29)));
    EXPECT_TRUE(list[1].a.empty());  // no peer record: listed without addresses
}

TEST_F(RoutesTest, PreferredTreeReachesTwoLevels) {
    // The node itself is always the root, so without a profile the tree is just that node.
    EXPECT_EQ(s().build_preferred_tree_for(id(1)), std::vector<NodeId>{id(1)});
    profile(1, "[]", ids_json({2, 3}));
    // id(2) names id(1) back, which must neither loop nor list the root twice. From 1 the walk
    // takes 2 and 3, then 4 through 2, and stops before 5.
    profile(2, "[]", ids_json({4, 1}));
    profile(4, "[]", ids_json({5}));  // three levels away: not reached
    EXPECT_EQ(sorted(s().build_preferred_tree_for(id(1))), sorted({id(1), id(2), id(3), id(4)}));
}

TEST_F(RoutesTest, RebuildCreatesRoutesOnlyForFollowsWithout) {
    follow(1);
    follow(2);
    s().upsert_peer(id(1), {addr("192.0.2.1:1")}, std::nullopt);
    profile(1, ids_json({5}), ids_json({6}));
    profile(2, "[]", ids_json({7}));
    auto existing = entry(2, 500);
    // This route already exists with the tree {2, 3}, while the profile of id(2) now prefers
    // id(7), so a refresh can be told from a route left alone.
    s().upsert_social_route(existing);

    // The result counts created routes only: id(1) is new, and the refreshed tree of id(2) does
    // not count.
    EXPECT_EQ(s().rebuild_social_routes(), 1u);
    auto created = s().get_social_route(id(1));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, SocialStatus::Disconnected);
    // A built route has never been connected, so this time is 0, while its last-seen time starts
    // at the current clock.
    EXPECT_EQ(created->last_connected_ms, 0);
    EXPECT_EQ(created->last_seen_ms, static_cast<std::int64_t>(now()));
    EXPECT_EQ(created->reach_method, ReachMethod::Direct);
    // Each part comes from its own source: the address from the peer record, id(5) from the recent
    // peers and id(6) from the preferred ones.
    ASSERT_EQ(created->addresses.size(), 1u);
    ASSERT_EQ(created->peer_addresses.size(), 1u);
    EXPECT_EQ(created->peer_addresses[0].n, util::hex_encode(id(5)));
    EXPECT_EQ(sorted(created->preferred_tree), sorted({id(1), id(6)}));

    auto kept = s().get_social_route(id(2));
    EXPECT_EQ(sorted(kept->preferred_tree), sorted({id(2), id(7)}));  // refreshed tree
    EXPECT_EQ(kept->status, SocialStatus::Online);                     // the rest as it was
    EXPECT_EQ(kept->addresses.size(), 1u);
    EXPECT_EQ(kept->last_seen_ms, 500);

    // Both follows now have a route, so a second run creates nothing.
    EXPECT_EQ(s().rebuild_social_routes(), 0u);
}
