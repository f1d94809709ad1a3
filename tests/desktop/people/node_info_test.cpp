// Who this node is: the connect string's address source by precedence, the
// profile read under the default posting identity (never the network id),
// an empty name as "" and the duplicate flag as the network has it; what a
// node shows this one; the introduced peers not followed yet.
#include "commands/people/node_info.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/util/address_text.hpp"
#include "people_fixture.hpp"

namespace nimbrel::desktop::testing::people {
namespace {

// Checks one address-choosing function directly and three read commands through a command fixture.
// The command tests write profiles, peers and follows straight into the node's storage, then call
// the command and compare its JSON, so an expectation rests on what the earlier steps of the same
// test stored. Addresses are written as text and parsed by the helper here, which dereferences the
// result at once and therefore takes only well-formed literals.
types::SocketAddr at(const std::string& text) { return *util::parse_socket_address(text); }

TEST(NodeInfo, ConnectStringAddressPrecedence) {
    const NodeId own = make_author().id;
    const std::string id = hex(own);
    const std::set<types::SocketAddr> endpoint{at("192.168.1.5:4433"), at("[2001:db8::1]:4433"), at("10.0.0.2:4433"),
                                               at("10.0.0.2:80")};
    struct Case {
        const char* what;
        std::optional<std::string> http;
        std::optional<types::SocketAddr> recorded;
        std::set<types::SocketAddr> endpoint;
        std::string expected;
    };
    // The first three cases each take away the source that won the case before: all three sources,
    // then no HTTP address, then the endpoint set alone. The last two shrink that set to one IPv6
    // address and to nothing, where the "@" goes away too.
    const std::vector<Case> cases{
        {"http address wins", "203.0.113.9:8080", at("198.51.100.1:4433"), endpoint, id + "@203.0.113.9:8080"},
        {"own peer record next", std::nullopt, at("[2001:db8::5]:7"), endpoint, id + "@[2001:db8::5]:7"},
        {"endpoint: IPv4 first, then address, then port", std::nullopt, std::nullopt, endpoint, id + "@10.0.0.2:80"},
        {"IPv6 when alone", std::nullopt, std::nullopt, {at("[2001:db8::1]:4433")}, id + "@[2001:db8::1]:4433"},
        {"bare id without any address", std::nullopt, std::nullopt, {}, id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(commands::people::connect_string_for(own, c.http, c.recorded, c.endpoint), c.expected);
    }
}

TEST(NodeInfo, ProfileOfTheDefaultPersonaAndTheDuplicateFlag) {
    CommandFixture f;
    node::Node& n = *f.node();
    Json info = f.ok("get_node_info");
    EXPECT_EQ(info["nodeId"], hex(n.node_id));
    // Without a profile the name is null. Further down a stored profile with an empty name must
    // give "" instead, so a caller can tell the two apart.
    EXPECT_EQ(info["displayName"], nullptr);
    EXPECT_EQ(info["hasProfile"], false);
    EXPECT_EQ(info["anchors"], Json::array());
    EXPECT_EQ(info["duplicateDetected"], false);
    // The fixture's node is bound to a fixed address, which its network
    // advertises for its HTTP server.
    const auto http = n.network->http_addr();
    // Stops the test here if there is no address, since the lines below dereference it.
    ASSERT_TRUE(http);
    EXPECT_EQ(info["connectString"], hex(n.node_id) + "@" + *http);

    // A profile under the network id is not the node's.
    types::PublicProfile under_network_id;
    under_network_id.node_id = n.node_id;
    under_network_id.display_name = "Network";
    under_network_id.updated_at = 1;
    with_db(f, [&](storage::Storage& db) { return db.store_signed_profile(under_network_id); });
    EXPECT_EQ(f.ok("get_node_info")["hasProfile"], false);

    const Author anchor = make_author();
    types::PublicProfile own;
    // Stored under the posting identity, the id the command looks up. The profile above, under the
    // network id, left hasProfile false.
    own.node_id = n.default_posting_id;
    own.display_name = "";
    own.updated_at = 2;
    own.anchors = {anchor.id};
    with_db(f, [&](storage::Storage& db) { return db.store_signed_profile(own); });
    // The HTTP address still comes before our own record's.
    with_db(f, [&](storage::Storage& db) {
        // This address would be next in the order of precedence, so the unchanged connect string
        // at the end shows that the HTTP address still wins over it.
        db.upsert_peer(n.node_id, {at("198.51.100.7:4433")}, std::nullopt);
        return 0;
    });
    n.network->duplicate_detected->store(true);
    info = f.ok("get_node_info");
    EXPECT_EQ(info["displayName"], "");
    EXPECT_EQ(info["hasProfile"], true);
    EXPECT_EQ(info["anchors"], Json::array({hex(anchor.id)}));
    EXPECT_EQ(info["duplicateDetected"], true);
    EXPECT_EQ(info["connectString"], hex(n.node_id) + "@" + *http);
    n.network->duplicate_detected->store(false);
}

TEST(ResolveDisplay, EmptyTextsForTheUnknownAndTheHiddenAndTheParsersText) {
    CommandFixture f;
    const Author stranger = make_author();
    // One expected value serves both the unknown id and the hidden profile: the answer must not
    // reveal that a hidden profile is stored.
    const Json empty = {{"avatarCid", nullptr}, {"bio", ""}, {"displayName", ""}};
    EXPECT_EQ(f.ok("resolve_display", {{"nodeIdHex", hex(stranger.id)}}), empty);

    types::PublicProfile p;
    p.node_id = stranger.id;
    p.display_name = "Hidden";
    p.bio = "not for you";
    p.updated_at = 1;
    p.public_visible = false;
    with_db(f, [&](storage::Storage& db) { return db.store_signed_profile(p); });
    EXPECT_EQ(f.ok("resolve_display", {{"nodeIdHex", hex(stranger.id)}}), empty);

    p.public_visible = true;
    // The same profile made visible, with a later time than the hidden one so that it stands as
    // the newer version.
    p.updated_at = 2;
    p.avatar_cid = posts::random_id();
    with_db(f, [&](storage::Storage& db) { return db.store_signed_profile(p); });
    const Json shown = f.ok("resolve_display", {{"nodeIdHex", hex(stranger.id)}});
    EXPECT_EQ(shown, (Json{{"avatarCid", hex(*p.avatar_cid)}, {"bio", "not for you"}, {"displayName", "Hidden"}}));
    // The opening brace and quote take offsets 0 and 1, so a key found at 2 is the first in the
    // text.
    EXPECT_EQ(shown.dump().find("avatarCid"), 2u);  // keys in alphabetical order

    // 62 digits are valid hex for 31 bytes, so the text passes the digit check and fails on its
    // length.
    EXPECT_EQ(f.error("resolve_display", {{"nodeIdHex", std::string(62, 'a')}}), "expected 32 bytes, got 31");
}

TEST(SuggestedPeers, IntroducedAndNotFollowedMostRecentlySeenFirst) {
    CommandFixture f;
    EXPECT_EQ(f.ok("suggested_peers"), Json::array());

    const Author introducer = make_author();
    const Author older = make_author();
    const Author newer = make_author();
    const Author followed = make_author();
    const Author direct = make_author();
    types::PublicProfile named;
    named.node_id = introducer.id;
    named.display_name = "Introducer";
    named.updated_at = 1;
    // The last number is the time seen. The followed peer (4000) and the one without an introducer
    // (5000) are both later than the two expected, so if either were let through it would come
    // first and the size would be wrong.
    with_db(f, [&](storage::Storage& db) {
        db.store_signed_profile(named);
        db.upsert_peer(older.id, {at("127.0.0.9:1000")}, introducer.id, 1000);
        db.upsert_peer(newer.id, {}, introducer.id, 3000);
        db.upsert_peer(followed.id, {}, introducer.id, 4000);
        db.upsert_peer(direct.id, {at("127.0.0.9:1001")}, std::nullopt, 5000);
        db.add_follow(followed.id);
        return 0;
    });
    const Json got = f.ok("suggested_peers");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["nodeId"], hex(newer.id));
    EXPECT_EQ(got[0]["addresses"], Json::array());
    // The newer peer has no stored profile, so its name is null, while the introducer's name comes
    // from the profile stored above.
    EXPECT_EQ(got[0]["displayName"], nullptr);
    EXPECT_EQ(got[0]["introducedByName"], "Introducer");
    EXPECT_EQ(got[0]["isAnchor"], false);
    EXPECT_EQ(got[1]["nodeId"], hex(older.id));
    EXPECT_EQ(got[1]["addresses"], Json::array({"127.0.0.9:1000"}));
}

}  // namespace
}  // namespace nimbrel::desktop::testing::people
