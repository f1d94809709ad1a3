// The diagnostics' listings and counts through the command table, on the
// command fixture's node with bare network fronts as its peers.
#include <chrono>

#include "network/network_fixture.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/upnp/mapping.hpp"

namespace nimbrel::desktop::testing {
namespace {

using namespace std::chrono_literals;

// Each test puts known rows or flags into the command node's own storage and network object, runs
// a diagnostics command through f.ok(), and compares the JSON that comes back. The db() helper
// writes to the database the listing commands read, and link_to() makes real mesh links to bare
// fronts, which feed the online state, the connection list and the slot counts. Rows, links and
// flags must be in place before the command runs, because each answer is checked as a snapshot of
// that moment.
class Listings : public NetworkCommandsTest {
protected:
    // The public half of a fresh random key: no node stands behind it, and its sort order is
    // unpredictable, so no test may expect rows ordered by id.
    NodeId some_id() { return transport::SecretKey::generate().public_key(); }
    // The text must be a valid address with a port, because the parse result is dereferenced
    // directly.
    types::SocketAddr addr(const std::string& text) { return *util::parse_socket_address(text); }

    // Passing visible = false stores a name that the social route listing has to withhold.
    void profile(storage::Storage& d, const NodeId& id, const std::string& name, bool visible = true) {
        types::PublicProfile p;
        p.node_id = id;
        p.display_name = name;
        p.updated_at = 1;
        p.public_visible = visible;
        d.store_profile(p);
    }
};

TEST_F(Listings, EmptySourcesAnswerEmptyArrays) {
    for (const char* name : {"list_anchor_peers", "list_known_anchors", "list_connections", "list_social_routes"}) {
        EXPECT_EQ(f.ok(name), Json::array()) << name;
    }
}

TEST_F(Listings, AnchorPeersInStoredOrderWithNamesAndOnlineState) {
    auto& online = add_node();
    const NodeId unnamed = some_id();
    const NodeId introducer = some_id();
    // This link is what makes isOnline true for the first anchor; `unnamed` gets no link and is
    // expected offline.
    link_to(online);
    db([&](storage::Storage& d) {
        d.upsert_peer(online.id(), {first_addr(online)}, std::nullopt, 3000);
        d.upsert_peer(unnamed, {addr("[2001:db8::1]:7"), addr("10.0.0.1:8")}, introducer, 2000);
        // This peer has the newest time of the three, so a listing that ignored the anchor flag
        // would return three rows and fail the size check.
        d.upsert_peer(some_id(), {}, std::nullopt, 5000);  // not an anchor: not listed
        d.set_peer_anchor(online.id(), true);
        d.set_peer_anchor(unnamed, true);
        // An empty name is stored here, while `unnamed` has no profile at all: the first must come
        // back as "" and the second as null.
        profile(d, online.id(), "");
    });
    const Json got = f.ok("list_anchor_peers");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["nodeId"], hex(online.id()));
    EXPECT_EQ(got[0]["displayName"], "");  // an empty stored name stays empty
    EXPECT_EQ(got[0]["isOnline"], true);
    EXPECT_EQ(got[0]["introducedBy"], nullptr);
    // Comparing the whole object also pins the set of keys. Both addresses keep their stored
    // order, and lastActivityMs equals the stored last-seen time, 2000.
    EXPECT_EQ(got[1], Json::parse(R"({"nodeId":")" + hex(unnamed) + R"(","displayName":null,)" +
                                  R"("addresses":["[2001:db8::1]:7","10.0.0.1:8"],"introducedBy":")" +
                                  hex(introducer) +
                                  R"(","isAnchor":true,"lastSeen":2000,"reach":"","isOnline":false,)" +
                                  R"("lastActivityMs":2000})"));
}

TEST_F(Listings, KnownAnchorsAreTheFiveMostSuccessful) {
    std::vector<NodeId> ids;
    db([&](storage::Storage& d) {
        // Seven rows (more than the store itself keeps), row i with i + 1 successes, least successful first.
        for (int i = 0; i < 7; ++i) {
            ids.push_back(some_id());
            // The rows are inserted with plain SQL so that all seven exist at once. last_seen_ms
            // is 1 in each, so it cannot decide the order.
            auto st = d.db().prepare(
                "INSERT INTO known_anchors (node_id, addresses, last_seen_ms, success_count) VALUES (?1, ?2, 1, ?3)");
            st.bind_all(ids.back(), std::string(R"([")") + "192.0.2.1:" + std::to_string(i + 1) + R"("])",
                        static_cast<std::int64_t>(i + 1));
            st.step();
        }
        profile(d, ids[6], "Top");
    });
    const Json got = f.ok("list_known_anchors");
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        // The answer runs backwards through ids: i = 0 is ids[6] with port 7, i = 4 is ids[2] with
        // port 3. The rows with 1 and 2 successes are cut off.
        EXPECT_EQ(got[i]["nodeId"], hex(ids[6 - i])) << i;
        EXPECT_EQ(got[i]["addresses"], Json::array({"192.0.2.1:" + std::to_string(7 - i)})) << i;
    }
    EXPECT_EQ(got[0]["displayName"], "Top");
    EXPECT_EQ(got[1]["displayName"], nullptr);
}

TEST_F(Listings, ConnectionsListMeshLinksWithCapitalisedSlotKinds) {
    auto& peer = add_node();
    db([&](storage::Storage& d) { profile(d, peer.id(), "Peer"); });
    link_to(peer);
    const Json got = f.ok("list_connections");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["nodeId"], hex(peer.id()));
    EXPECT_EQ(got[0]["displayName"], "Peer");
    EXPECT_EQ(got[0]["slotKind"], "Local");
    // The connection time comes from the running node, so only a nonzero value can be expected.
    EXPECT_GT(got[0]["connectedAt"].get<std::uint64_t>(), 0u);
}

TEST_F(Listings, SocialRoutesNameOnlyWhatThePeerShows) {
    const NodeId shown = some_id();
    const NodeId empty_name = some_id();
    const NodeId hidden = some_id();
    db([&](storage::Storage& d) {
        profile(d, shown, "Shown");
        profile(d, empty_name, "");
        profile(d, hidden, "Hidden", false);
        auto route = [&](const NodeId& id, std::int64_t seen, types::SocialStatus status, types::ReachMethod reach) {
            types::SocialRouteEntry r;
            r.node_id = id;
            r.addresses = {addr("192.0.2.9:4433")};
            // Two peers, one of them without addresses: peerCount must be 2, since it counts the
            // entries and not their addresses.
            r.peer_addresses = {{hex(some_id()), {"192.0.2.10:1"}}, {hex(some_id()), {}}};
            r.status = status;
            r.reach_method = reach;
            // One less than last_seen_ms, so that swapping the two times would show: the route
            // seen at 300 must answer 299 as lastConnectedMs.
            r.last_connected_ms = seen - 1;
            r.last_seen_ms = seen;
            d.upsert_social_route(r);
        };
        // Stored with times 100, 300, 200 and expected back as 300, 200, 100, so the order must
        // come from the last-seen time and not from insertion.
        route(hidden, 100, types::SocialStatus::Online, types::ReachMethod::Inbound);
        route(shown, 300, types::SocialStatus::Disconnected, types::ReachMethod::Worm);
        route(empty_name, 200, types::SocialStatus::Online, types::ReachMethod::Referral);
    });
    const Json got = f.ok("list_social_routes");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], Json::parse(R"({"nodeId":")" + hex(shown) +
                                  R"(","displayName":"Shown","addresses":["192.0.2.9:4433"],"peerCount":2,)" +
                                  R"("relation":"follow","status":"disconnected","lastConnectedMs":299,)" +
                                  R"("lastSeenMs":300,"reachMethod":"worm"})"));
    EXPECT_EQ(got[1]["nodeId"], hex(empty_name));
    // Unlike in the anchor listing, an empty stored name becomes null here.
    EXPECT_EQ(got[1]["displayName"], nullptr);
    EXPECT_EQ(got[1]["reachMethod"], "referral");
    EXPECT_EQ(got[2]["nodeId"], hex(hidden));
    // The name "Hidden" is stored, but its profile is not publicly visible, so the route is listed
    // without it.
    EXPECT_EQ(got[2]["displayName"], nullptr);
    EXPECT_EQ(got[2]["status"], "online");
}

TEST_F(Listings, AFailedStorageQueryIsTheCommandsError) {
    // With its table gone the query must fail. The command has to pass on an error that mentions
    // the table, not answer an empty list.
    db([](storage::Storage& d) { d.db().exec("DROP TABLE social_routes"); });
    EXPECT_NE(f.error("list_social_routes").find("social_routes"), std::string::npos);
}

TEST_F(Listings, NetworkSummaryCountsMeshLinksRingsAndFlags) {
    EXPECT_EQ(f.ok("get_network_summary"),
              Json::parse(R"({"preferredCount":0,"localCount":0,"wideCount":0,"totalConnections":0,)"
                          R"("n2Distinct":0,"n3Distinct":0,"hasPublicV6":false,"hasPublicV4":false,"hasUpnp":false})"));
    auto& peer = add_node();
    link_to(peer);
    Json got = f.ok("get_network_summary");
    EXPECT_EQ(got["localCount"], 1);
    EXPECT_EQ(got["totalConnections"], 1);
    EXPECT_EQ(got["wideCount"], 0);

    // The rings count distinct nodes over every reporter. A peer's N1
    // report is this node's second ring (reachable_n2), its N2 report the
    // third (reachable_n3): the store names the reports from the peer's side.
    const NodeId r1 = some_id(), r2 = some_id();
    const NodeId x = some_id(), y = some_id(), z = some_id(), u = some_id(), v = some_id();
    // The link alone adds nothing to either ring; only the reports stored below do.
    EXPECT_EQ(got["n2Distinct"], 0);
    EXPECT_EQ(got["n3Distinct"], 0);
    db([&](storage::Storage& d) {
        // The second ring gets four entries but three distinct nodes, x, y and z. The third gets
        // u, v, x and v again, also three: x still counts there although it is in the second ring
        // too.
        d.set_peer_n1(r1, {x, y});
        d.set_peer_n1(r2, {y, z});
        d.set_peer_n2(r1, {u, v, x});
        d.set_peer_n2(r2, {v});
    });
    got = f.ok("get_network_summary");
    EXPECT_EQ(got["n2Distinct"], 3);
    EXPECT_EQ(got["n3Distinct"], 3);

    struct Case {
        bool public_v6, anchor, upnp_udp, upnp_tcp;
        bool want_v6, want_v4, want_upnp;
    };
    // Either UPnP mapping alone sets hasUpnp. The last row maps an IPv4 address and still expects
    // hasPublicV4 to be false, so a mapping does not count as public IPv4.
    const Case cases[] = {
        {true, false, false, false, true, false, false},
        {true, true, false, false, true, true, false},  // an anchor on IPv6 alone reports IPv4 too
        {false, false, false, true, false, false, true},
        {false, false, true, false, false, false, true},
    };
    for (const auto& c : cases) {
        // Every round writes all four inputs, clearing the mapping where it is not wanted, so
        // nothing carries over from the row before.
        net().has_public_v6 = c.public_v6;
        net().anchor_flag->store(c.anchor);
        net().upnp_tcp_mapped = c.upnp_tcp;
        if (c.upnp_udp) net().upnp_mapping = upnp::UpnpMapping{*util::parse_socket_address("203.0.113.1:4433")};
        else net().upnp_mapping.reset();
        got = f.ok("get_network_summary");
        EXPECT_EQ(got["hasPublicV6"], c.want_v6);
        EXPECT_EQ(got["hasPublicV4"], c.want_v4);
        EXPECT_EQ(got["hasUpnp"], c.want_upnp);
    }
    // Takes the made-up mapping and flags off the node again before the fixture is torn down.
    net().upnp_mapping.reset();
    net().upnp_tcp_mapped = false;
    net().anchor_flag->store(false);
}

}  // namespace
}  // namespace nimbrel::desktop::testing
