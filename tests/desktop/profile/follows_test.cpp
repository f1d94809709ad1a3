// follow_node's parsing and refusals, list_follows and list_peers as the
// page reads them (the stored record, the link or session state, the reach
// tiers and the introducer's name, and what each answers when one of its
// lookups fails), and get_stats' counts.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "linked_fixture.hpp"
#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/node/follow.hpp"
#include "nimbrel/storage/followed_personas.hpp"

namespace nimbrel::desktop::testing::people {
namespace {

using types::NodeId;

// Takes numeric addresses only: make_address throws on a host name instead of resolving it.
types::SocketAddr addr(const char* ip, unsigned short port) {
    return types::SocketAddr(boost::asio::ip::make_address(ip), port);
}

// Writes a peer record straight into storage, with no connection behind it. The seen value comes
// back as lastSeen, and in list_peers it also decides the record's place in the list, so tests
// give each record a different one.
void upsert_peer(CommandFixture& f, const NodeId& id, std::vector<types::SocketAddr> addresses,
                 std::optional<NodeId> introducer, std::uint64_t seen, bool anchor = false) {
    with_db(f, [&](storage::Storage& db) {
        db.upsert_peer(id, addresses, introducer, seen);
        db.set_peer_anchor(id, anchor);
        return 0;
    });
}

// Gives an id a public profile row directly, bypassing set_profile, so ids that belong to no
// running node can have a name too.
void name(CommandFixture& f, const NodeId& id, const std::string& display_name) {
    types::PublicProfile p;
    p.node_id = id;
    p.display_name = display_name;
    p.updated_at = 1;
    with_db(f, [&](storage::Storage& db) { return db.store_signed_profile(p); });
}

// Finds an id's entry by its lower-case hex. The pointer points into the list passed in, so keep
// that list in a named variable for as long as the entry is used, and check for null before
// dereferencing.
const Json* entry(const Json& list, const NodeId& id) {
    for (const auto& e : list) {
        if (e["nodeId"] == hex(id)) return &e;
    }
    return nullptr;
}

// Checks refusals first and success second, both against the number of follow rows at the start,
// because a fresh node already follows its own default persona.
TEST(Follows, FollowNodeParsesAndFollowsOnce) {
    CommandFixture f;
    const std::string good = hex(posts::make_author().id);
    struct Bad {
        std::string text;
        const char* error;
    };
    // The good id has 64 digits. Cutting it to 62 leaves 31 bytes, adding "00" makes 33, and 63
    // digits cannot pair up. The last case keeps the length at 64 and swaps the digit at index 3,
    // so the character itself is what gets refused, with its zero-based position.
    const Bad bad[] = {
        {good.substr(0, 62), "expected 32 bytes, got 31"},
        {good + "00", "expected 32 bytes, got 33"},
        {good.substr(0, 63), "Odd number of digits"},
        {good.substr(0, 3) + "x" + good.substr(4), "Invalid character 'x' at position 3"},
    };
    const auto follows = count(f, "SELECT COUNT(*) FROM follows");
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f.error("follow_node", {{"nodeIdHex", c.text}}), c.error);
    }
    // A refused id must leave no row behind.
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM follows"), follows);

    std::string upper = good;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A node nobody can reach: the answer does not wait for it.
    EXPECT_EQ(f.ok("follow_node", {{"nodeIdHex", upper}}), nullptr);
    // The same id again, now in lower case: a repeat succeeds and adds nothing, so the two calls
    // together make one row.
    EXPECT_EQ(f.ok("follow_node", {{"nodeIdHex", good}}), nullptr);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM follows"), follows + 1);
    // SQLite's hex() writes capitals, hence the lower() before comparing with the lower-case id.
    // Following also records one social route, again without a duplicate.
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM social_routes WHERE lower(hex(node_id)) = '" + good + "'"), 1);
}

// Makes the same follow fail in the database and then succeed, to show that the sync task and the
// social route depend on the follow row being written.
TEST(Follows, AFollowStartsTheFirstSyncAndARefusedOneNone) {
    CommandFixture a;
    CommandFixture b;
    const Json post = b.ok("create_post", {{"content", "from b"}});
    const auto post_id = *types::id_from_hex(post["id"].get<std::string>());
    link(a, b);
    // The posts of b's persona are what a wants from b.
    posts::follow(a, b.node()->default_posting_id);
    const std::string b_hex = hex(b.node()->node_id);
    // Looks in a's own storage, so it turns true only once b's post has been synced over.
    const auto has_post = [&] {
        return with_db(a, [&](storage::Storage& db) { return db.get_post(post_id).has_value(); });
    };

    // The trigger aborts the insert for b's node id alone; other follows still go through. Its
    // message travels up through the command's error, which is how the test knows that this
    // refusal, and no other failure, was the cause.
    exec(a, "CREATE TRIGGER refuse_b BEFORE INSERT ON follows WHEN NEW.node_id = x'" + b_hex +
                "' BEGIN SELECT RAISE(ABORT, 'follow refused'); END");
    // Taken right before the command, so an equal count afterwards means that the refused follow
    // left no sync task running.
    const std::size_t tasks = a.node()->tasks->running();
    EXPECT_NE(a.error("follow_node", {{"nodeIdHex", b_hex}}).find("follow refused"), std::string::npos);
    EXPECT_EQ(a.node()->tasks->running(), tasks);
    EXPECT_FALSE(has_post());
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM social_routes WHERE node_id = x'" + b_hex + "'"), 0);

    exec(a, "DROP TRIGGER refuse_b");
    EXPECT_EQ(a.ok("follow_node", {{"nodeIdHex", b_hex}}), nullptr);
    // The command answers before the sync is done, so the post has to be polled for.
    EXPECT_TRUE(eventually(has_post));
}

// Covers three states of a followed node: no peer record, a full record without a link, and a live
// link. The fourth entry is the node's own persona.
TEST(Follows, ListFollowsFillsFromTheRecordAndTheLink) {
    CommandFixture a;
    CommandFixture b;
    const NodeId bare = posts::make_author().id;
    const NodeId known = posts::make_author().id;
    const NodeId introducer = posts::make_author().id;
    const NodeId b_id = b.node()->node_id;
    // Follow rows alone: a first sync would touch the peer records.
    posts::follow(a, bare);
    upsert_peer(a, known, {addr("127.0.0.5", 4000), addr("::1", 5)}, introducer, 777, true);
    name(a, known, "Kim");
    posts::follow(a, known);
    link(a, b);
    posts::follow(a, b_id);

    const Json list = a.ok("list_follows");
    // Every follow, the node's own default persona among them.
    EXPECT_EQ(list.size(), 4u);
    ASSERT_NE(entry(list, a.node()->default_posting_id), nullptr);
    // The reach tiers belong to list_peers; here the field stays an empty string, even for the
    // linked node.
    for (const auto& e : list) EXPECT_EQ(e["reach"], "");
    const Json* e = entry(list, bare);
    ASSERT_NE(e, nullptr);
    // Comparing the dumped text pins the order of the keys as well as their values. Without a peer
    // record the name and introducer are null and the times are 0, but no key is left out.
    EXPECT_EQ(e->dump(), R"({"nodeId":")" + hex(bare) + R"(","displayName":null,"addresses":[],"introducedBy":null,)"
                             R"("isAnchor":false,"lastSeen":0,"reach":"","isOnline":false,"lastActivityMs":0})");
    e = entry(list, known);
    ASSERT_NE(e, nullptr);
    // An IPv6 address is bracketed before its port. The introducer appears as its full hex id,
    // unlike in list_peers, and without a link lastActivityMs falls back to the stored 777.
    EXPECT_EQ(e->dump(), R"({"nodeId":")" + hex(known) + R"(","displayName":"Kim","addresses":["127.0.0.5:4000",)"
                             R"("[::1]:5"],"introducedBy":")" + hex(introducer) +
                             R"(","isAnchor":true,"lastSeen":777,"reach":"","isOnline":false,"lastActivityMs":777})");
    e = entry(list, b_id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((*e)["isOnline"], true);
    // The time comes from the live link, so only its presence can be checked, not an exact value.
    EXPECT_GT((*e)["lastActivityMs"].get<std::uint64_t>(), 0u);
}

// Sets up one peer for each reach tier, with some of them qualifying for two, to show which tier
// wins.
TEST(Follows, ListPeersTiersNamesAndOrder) {
    CommandFixture a;
    CommandFixture b;
    link(a, b);
    const NodeId mesh = b.node()->node_id;
    const NodeId routed = posts::make_author().id;
    const NodeId two = posts::make_author().id;
    const NodeId three = posts::make_author().id;
    const NodeId plain = posts::make_author().id;
    const NodeId unlisted = posts::make_author().id;
    const NodeId reporter = posts::make_author().id;
    const NodeId named = posts::make_author().id;
    const NodeId nameless = posts::make_author().id;
    // Clears the table so that the five records below, with their chosen seen times, are the whole
    // list.
    exec(a, "DELETE FROM peers");
    upsert_peer(a, mesh, {addr("127.0.0.9", 9)}, std::nullopt, 600);
    upsert_peer(a, routed, {}, named, 500);
    upsert_peer(a, two, {}, nameless, 400);
    upsert_peer(a, three, {}, std::nullopt, 300);
    upsert_peer(a, plain, {}, std::nullopt, 200, true);
    name(a, named, "Ivy");
    name(a, routed, "Rae");
    with_db(a, [&](storage::Storage& db) {
        // The linked peer is in this ring too and must still show as mesh. The unlisted id has no
        // peer record, so being in a ring does not bring it into the list, which stays at five.
        db.set_peer_n1(reporter, {mesh, two, unlisted});  // their neighbours: our second ring
        // The routed peer is in the third ring as well, but its social route below lifts it to n1.
        db.set_peer_n2(reporter, {routed, three});         // their neighbours' neighbours
        types::SocialRouteEntry route;
        route.node_id = routed;
        db.upsert_social_route(route);
        return 0;
    });

    const Json list = a.ok("list_peers");
    ASSERT_EQ(list.size(), 5u);
    const std::map<std::string, std::string> want{
        {hex(mesh), "mesh"}, {hex(routed), "n1"}, {hex(two), "n2"}, {hex(three), "n3"}, {hex(plain), "known"}};
    // Newest seen time first, from 600 down to 200.
    const NodeId order[] = {mesh, routed, two, three, plain};
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i]["nodeId"], hex(order[i]));
        EXPECT_EQ(list[i]["reach"], want.at(list[i]["nodeId"].get<std::string>()));
        EXPECT_EQ(list[i]["isOnline"], i == 0);
        // Holds for the linked peer too: list_peers reports the stored time, not the link's
        // activity.
        EXPECT_EQ(list[i]["lastActivityMs"], list[i]["lastSeen"]);
    }
    EXPECT_EQ(list[0]["addresses"], Json::array({"127.0.0.9:9"}));
    EXPECT_EQ(list[1]["displayName"], "Rae");
    // The introducer's name is found although it has no peer record of its own; one without a name
    // is shown by the first 12 digits of its id.
    EXPECT_EQ(list[1]["introducedBy"], "Ivy");
    EXPECT_EQ(list[2]["introducedBy"], hex(nameless).substr(0, 12));
    EXPECT_EQ(list[3]["introducedBy"], nullptr);
    EXPECT_EQ(list[4]["isAnchor"], true);
}

// A followed node reached over a session alone is online among the follows;
// among the peers only a mesh link counts.
TEST(Follows, ASessionCountsAsOnlineForFollowsButNotForPeers) {
    CommandFixture a;
    CommandFixture b;
    // b has to be accepting before a dials it below.
    b.node()->start_accept_loop();
    const NodeId b_id = b.node()->node_id;
    transport::EndpointAddr to_b;
    to_b.node_id = b_id;
    to_b.direct_addresses.insert(*b.node()->network->bind_addr);
    // The coroutine reaches its captures through the closure, a temporary that dies at the end of
    // this statement. Do not store the awaitable and run it later.
    a.run([&]() -> boost::asio::awaitable<int> {
        auto dialling = a.node()->network->endpoint.connect(to_b);
        auto conn = co_await std::move(dialling);
        connection::ConnHandle h = a.node()->network->conn_handle;
        // Registers the connection as a session only; no mesh link is made, which is the
        // difference this test rests on.
        auto adding = h.add_session(b_id, conn, connection::SessionReachMethod::Direct, std::nullopt);
        co_await std::move(adding);
        co_return 0;
    }());
    // Without a peer record b would be missing from list_peers. The 321 then shows that the
    // session's activity does not replace the stored time there.
    upsert_peer(a, b_id, {}, std::nullopt, 321);
    posts::follow(a, b_id);

    const Json follows = a.ok("list_follows");
    const Json* followed = entry(follows, b_id);
    ASSERT_NE(followed, nullptr);
    EXPECT_EQ((*followed)["isOnline"], true);
    const Json peers = a.ok("list_peers");
    const Json* peer = entry(peers, b_id);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ((*peer)["isOnline"], false);
    // The follow row alone gives no tier: with no mesh link, route or ring entry, the peer is
    // merely known.
    EXPECT_EQ((*peer)["reach"], "known");
    EXPECT_EQ((*peer)["lastActivityMs"], 321);
}

// One lookup that fails leaves its tier (or the names) out and the rest of
// the list as it is: the connection actor gone, or a set's table unreadable.
TEST(Follows, ListPeersAnswersWithoutALookupThatFails) {
    // One failing lookup with the reach then expected for each of the four peers; named tells
    // whether profile names can still be read.
    struct Case {
        const char* what;
        const char* drop;  // a table made unreadable, or none: the actor is gone
        const char* mesh;
        const char* routed;
        const char* two;
        const char* three;
        bool named;
    };
    // A peer drops to the next tier it still qualifies for. The linked peer is also in the second
    // ring, so without the actor it shows n2; the routed one is also in the third ring, so without
    // routes it shows n3. The other two have a single source each and fall to known.
    const Case cases[] = {
        {"actor dropped", nullptr, "n2", "n1", "n2", "n3", true},
        {"routes", "social_routes", "mesh", "n3", "n2", "n3", true},
        {"second ring", "reachable_n2", "mesh", "n1", "known", "n3", true},
        {"third ring", "reachable_n3", "mesh", "n1", "n2", "known", true},
        {"names", "profiles", "mesh", "n1", "n2", "n3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh nodes for each case, since a dropped table stays gone for the rest of a node's
        // life.
        CommandFixture a;
        CommandFixture b;
        link(a, b);
        const NodeId mesh = b.node()->node_id;
        const NodeId routed = posts::make_author().id;
        const NodeId two = posts::make_author().id;
        const NodeId three = posts::make_author().id;
        const NodeId named = posts::make_author().id;
        exec(a, "DELETE FROM peers");
        upsert_peer(a, mesh, {}, std::nullopt, 400);
        upsert_peer(a, routed, {}, named, 300);
        upsert_peer(a, two, {}, std::nullopt, 200);
        upsert_peer(a, three, {}, std::nullopt, 100);
        name(a, named, "Ivy");
        name(a, routed, "Rae");
        with_db(a, [&](storage::Storage& db) {
            const NodeId reporter = posts::make_author().id;
            // The linked peer is listed here on purpose, to have a tier to fall back to when the
            // actor is gone.
            db.set_peer_n1(reporter, {mesh, two});
            db.set_peer_n2(reporter, {routed, three});
            types::SocialRouteEntry route;
            route.node_id = routed;
            db.upsert_social_route(route);
            return 0;
        });

        // Kept so the handle can be put back right after the call, ahead of the ASSERT below,
        // which would leave the test early on failure.
        const connection::ConnHandle real = a.node()->network->conn_handle;
        if (c.drop) exec(a, std::string("DROP TABLE ") + c.drop);
        else a.node()->network->conn_handle = connection::ConnHandle(runtime::Sender<connection::ConnCommand>{});
        const Json list = a.ok("list_peers");
        a.node()->network->conn_handle = real;

        ASSERT_EQ(list.size(), 4u);
        const char* want[] = {c.mesh, c.routed, c.two, c.three};
        // The order stays by seen time whichever lookup fails, so index i keeps meaning the same
        // peer even when the tiers are out of order, as in n3 before n2.
        for (std::size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(list[i]["reach"], want[i]);
            // Online follows the mesh tier, so with the actor gone nobody is online.
            EXPECT_EQ(list[i]["isOnline"], std::string(want[i]) == "mesh");
        }
        EXPECT_EQ(list[1]["displayName"], c.named ? Json("Rae") : Json(nullptr));
        EXPECT_EQ(list[1]["introducedBy"], c.named ? Json("Ivy") : Json(hex(named).substr(0, 12)));
    }
}

// Fills 500 records with overlapping sources of names, then compares list_peers and the batch
// lookup with resolving each id singly. The single lookup serves as the reference, so precedence
// between the sources is not spelled out here.
TEST(Follows, ListPeersNamesEqualALookupPerRecord) {
    CommandFixture f;
    std::vector<NodeId> introducers;
    for (int i = 0; i < 20; ++i) {
        introducers.push_back(posts::make_author().id);
        if (i % 2 == 0) name(f, introducers.back(), "Intro " + std::to_string(i));
    }
    const NodeId own_persona = f.node()->default_posting_id;
    f.ok("set_profile", {{"name", "Me"}, {"bio", ""}});
    for (int i = 0; i < 500; ++i) {
        // Index 0 is the node's own persona. It meets none of the naming conditions below, so its
        // name can only come from set_profile.
        const NodeId id = i == 0 ? own_persona : posts::make_author().id;
        std::optional<NodeId> introducer;
        // Every third record has an introducer, and only the even ones among the 20 are named:
        // record 6 gets "Intro 6", while record 21 gets introducer 1, which has no name.
        if (i % 3 == 0) introducer = introducers[static_cast<std::size_t>(i) % introducers.size()];
        // Seen times rise with i, so the list comes back in reverse and index 0 ends up last.
        upsert_peer(f, id, {}, introducer, 1000 + static_cast<std::uint64_t>(i));
        if (i % 4 == 1) name(f, id, "Peer " + std::to_string(i));
        if (i % 4 == 2) name(f, id, "");  // a row that shows no name
        if (i % 8 == 3) {
            types::PublicProfile hidden;
            hidden.node_id = id;
            hidden.display_name = "Hidden";
            hidden.updated_at = 1;
            hidden.public_visible = false;
            with_db(f, [&](storage::Storage& db) { return db.store_signed_profile(hidden); });
        }
        // A circle profile shown to a member (the network id is recorded in
        // the circle), one with an empty name, and one of a circle without
        // the network id; some of them over a public profile.
        if (i % 10 == 4 || i % 10 == 5 || i % 10 == 6) {
            types::CircleProfile cp;
            cp.author = id;
            cp.circle_name = "Circle " + std::to_string(i % 7);
            cp.display_name = i % 10 == 5 ? "" : "In circle " + std::to_string(i);
            // This bio marks the record's source, which the count at the end relies on because
            // some of these names are empty.
            cp.bio = "circle bio";
            cp.updated_at = 10 + static_cast<std::uint64_t>(i);
            with_db(f, [&](storage::Storage& db) {
                db.set_circle_profile(cp);
                if (i % 10 != 6) db.add_circle_member(cp.circle_name, f.node()->node_id);
                return 0;
            });
        }
        // A followed node named by its recorded persona: a public profile,
        // none, or a circle profile of the persona.
        if (i % 12 == 7 || i % 12 == 8 || i % 12 == 9) {
            // The persona is a separate id from the followed node. For remainder 8 it gets no
            // profile at all, so the recorded persona has nothing to offer.
            const NodeId persona = posts::make_author().id;
            if (i % 12 == 7) name(f, persona, "Persona " + std::to_string(i));
            if (i % 12 == 9) {
                types::CircleProfile cp;
                cp.author = persona;
                cp.circle_name = "Persona circle";
                cp.display_name = "Persona in circle " + std::to_string(i);
                cp.updated_at = 5;
                with_db(f, [&](storage::Storage& db) {
                    db.set_circle_profile(cp);
                    db.add_circle_member(cp.circle_name, f.node()->node_id);
                    return 0;
                });
            }
            posts::follow(f, id);
            with_db(f, [&](storage::Storage& db) { return storage::record_followed_persona(db.db(), id, persona); });
        }
    }
    // A profile row that does not read (its bio is no text) names nobody.
    exec(f, "UPDATE profiles SET bio = x'01' WHERE display_name = 'Peer 13'");
    const Json list = f.ok("list_peers");
    ASSERT_EQ(list.size(), 500u);
    // Each record's own lookup, a failing one naming nobody.
    const auto walk = [&](const NodeId& id) -> Json {
        try {
            auto shown = f.run(node::resolve_display_name(*f.node(), id));
            return shown && !shown->display_name.empty() ? Json(shown->display_name) : Json(nullptr);
        } catch (const std::exception&) {
            return Json(nullptr);
        }
    };
    std::size_t named = 0;
    for (const auto& e : list) {
        const NodeId id = *types::id_from_hex(e["nodeId"].get<std::string>());
        EXPECT_EQ(e["displayName"], walk(id));
        if (!e["displayName"].is_null()) ++named;
        const auto record = with_db(f, [&](storage::Storage& db) { return db.get_peer_record(id); });
        if (record->introduced_by) {
            const Json by = walk(*record->introduced_by);
            EXPECT_EQ(e["introducedBy"], by.is_null() ? Json(hex(*record->introduced_by).substr(0, 12)) : by);
        } else {
            EXPECT_EQ(e["introducedBy"], nullptr);
        }
    }
    // Guards against a hollow match in which both sides are null nearly everywhere.
    EXPECT_GT(named, 100u);
    // The batch itself against the walk, whole records too (bio, avatar).
    std::vector<NodeId> ids;
    // Ids are taken in list order; the batch must answer one slot per id in that same order, since
    // the loop pairs them by index.
    for (const auto& e : list) ids.push_back(*types::id_from_hex(e["nodeId"].get<std::string>()));
    const auto batch = f.run(node::resolve_display_names(*f.node(), ids));
    ASSERT_EQ(batch.size(), ids.size());
    std::map<std::string, std::size_t> kinds;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::optional<storage::DisplayInfo> one;
        try {
            one = f.run(node::resolve_display_name(*f.node(), ids[i]));
        } catch (const std::exception&) {
            // A lookup that throws is expected as an empty slot in the batch, not as a failure of
            // the whole batch.
            one.reset();
            ++kinds["failed"];
        }
        EXPECT_EQ(batch[i], one) << hex(ids[i]);
        if (one && one->bio == "circle bio") ++kinds["circle"];
        // The prefix matches both "Persona 7" and "Persona in circle 9", but none of the names
        // given to the peers themselves, which start with "Peer".
        if (one && one->display_name.starts_with("Persona")) ++kinds["persona"];
    }
    // The failure is record 13. The two lower bounds below only make sure the data really reached
    // the circle and persona paths; they are loose because the sources overlap.
    EXPECT_EQ(kinds["failed"], 1u);
    EXPECT_GT(kinds["circle"], 50u);
    EXPECT_GT(kinds["persona"], 40u);
    EXPECT_EQ(list.back()["nodeId"], hex(own_persona));
    EXPECT_EQ(list.back()["displayName"], "Me");
}

// Measures differences from a first reading, because a fresh node already has rows of its own,
// such as the follow of its default persona.
TEST(Follows, StatsCountEveryPostPeerAndFollow) {
    CommandFixture f;
    const Json base = f.ok("get_stats");
    f.ok("set_profile", {{"name", "Me"}, {"bio", ""}});  // a profile post counts
    posts::store_public(f, posts::make_author().id, 5, "someone else's");
    upsert_peer(f, posts::make_author().id, {}, std::nullopt, 1);
    f.ok("follow_node", {{"nodeIdHex", hex(posts::make_author().id)}});
    const Json got = f.ok("get_stats");
    // One for the profile post and one for the other author's post, so posts count whoever wrote
    // them.
    EXPECT_EQ(got["postCount"], base["postCount"].get<std::uint64_t>() + 2);
    // Only the record written directly counts; following an unreachable id adds no peer.
    EXPECT_EQ(got["peerCount"], base["peerCount"].get<std::uint64_t>() + 1);
    EXPECT_EQ(got["followCount"], base["followCount"].get<std::uint64_t>() + 1);
    EXPECT_EQ(got["followCount"], count(f, "SELECT COUNT(*) FROM follows"));
}

}  // namespace
}  // namespace nimbrel::desktop::testing::people
