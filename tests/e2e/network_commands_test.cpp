// The network commands between node processes on 127.0.0.50-59, through
// the application's own command table: a worm lookup that finds a node
// three links away; sync_from_peer with a full upper-case id, which pulls
// and fetches the attachments of what it brought, and nothing when it
// brought nothing; request_referrals asking an anchor the node knows for a
// peer registered with it and linking to that peer; sync_all bringing a
// circle's key so that the circle's post opens.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "command_calls.hpp"
#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

void link(NodeProcess& from, const NodeProcess& to) {
    from.ok({{"cmd", "connect"}, {"peer", to.node_id}, {"addr", to.addr}});
}

bool linked(NodeProcess& node, const NodeProcess& peer) {
    const auto peers = node.ok({{"cmd", "links"}})["peers"].get<std::vector<std::string>>();
    return std::find(peers.begin(), peers.end(), peer.node_id) != peers.end();
}

bool holds_blob(NodeProcess& node, const std::string& cid) { return node.ok({{"cmd", "blob"}, {"cid", cid}})["found"]; }

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(E2eNetworkCommands, AWormLookupFindsANodeThreeLinksAwayAndNothingForAnIdNobodyHas) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.50"};
    NodeProcess b{root.path() / "b", "127.0.0.51"};
    NodeProcess c{root.path() / "c", "127.0.0.52"};
    NodeProcess d{root.path() / "d", "127.0.0.53"};
    // Linked from A outwards, so that no neighbour list exchanged names D.
    link(a, b);
    link(b, c);
    link(c, d);
    ASSERT_FALSE(linked(a, d));
    // Neither A nor B holds a report naming D: the query has to travel to C.
    for (NodeProcess* n : {&a, &b}) {
        const json rings = ok_command(*n, "get_network_summary");
        ASSERT_EQ(rings["n2Distinct"], 0) << rings.dump();
        ASSERT_EQ(rings["n3Distinct"], 0) << rings.dump();
    }

    const json found = ok_command(a, "worm_lookup", {{"nodeIdHex", d.node_id}});
    ASSERT_TRUE(found.is_object()) << found.dump() << "\n" << a.log_tail();
    EXPECT_EQ(found["nodeId"], d.node_id);
    EXPECT_TRUE(found["foundVia"].is_null()) << found.dump();
    const auto addresses = found["addresses"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), d.addr), addresses.end()) << found.dump();
    // C answered: D is in its mesh.
    EXPECT_EQ(found["reporter"], c.node_id);

    const std::string nobody(64, 'b');
    EXPECT_TRUE(ok_command(a, "worm_lookup", {{"nodeIdHex", nobody}}).is_null());
}

TEST(E2eNetworkCommands, SyncFromPeerFetchesTheAttachmentsOfWhatItPulledAndNoneAfterAnEmptyPull) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.54"};
    NodeProcess b{root.path() / "b", "127.0.0.55"};
    a.connect_and_follow(b);

    // A holds B's first post without its attachment: the pull verb fetches none.
    const json first = b.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "first"}, {"attach", 3000}});
    const std::string first_blob = first["attachments"][0];
    a.ok({{"cmd", "pull"}, {"peer", b.node_id}});
    ASSERT_TRUE(a.ok({{"cmd", "get"}, {"post_id", first["post_id"]}})["found"]);
    ASSERT_FALSE(holds_blob(a, first_blob));

    // Nothing new: the sync pulls no post, so it fetches no attachment.
    EXPECT_EQ(ok_command(a, "sync_from_peer", {{"nodeIdHex", upper(b.node_id)}}), "Sync complete");
    EXPECT_FALSE(holds_blob(a, first_blob)) << a.log_tail();

    // A new post: pulled, and its attachment fetched before the answer.
    const json second = b.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "second"}, {"attach", 3000}});
    EXPECT_EQ(ok_command(a, "sync_from_peer", {{"nodeIdHex", upper(b.node_id)}}), "Sync complete");
    EXPECT_EQ(a.ok({{"cmd", "get"}, {"post_id", second["post_id"]}})["text"], "second");
    EXPECT_TRUE(holds_blob(a, second["attachments"][0])) << a.log_tail();
}

TEST(E2eNetworkCommands, RequestReferralsLinksToThePeerRegisteredWithAKnownAnchor) {
    TempRoot root;
    // The anchor's identity first, so that A can know it before it runs.
    std::string anchor_id, anchor_addr;
    {
        NodeProcess z{root.path() / "z", "127.0.0.56"};
        anchor_id = z.node_id;
        anchor_addr = z.addr;
        z.quit();
    }
    // A learns the anchor from its installation's anchor list; the anchor
    // is not running, so A's bootstrap asks it for nothing.
    const auto install = root.path() / "a-install";
    fs::create_directories(install);
    std::ofstream(install / "anchors.json") << json::array({anchor_id + "@" + anchor_addr}).dump();
    NodeProcess a{root.path() / "a", "127.0.0.57"};
    EXPECT_EQ(ok_command(a, "request_referrals"), "No known anchors");
    a.ok({{"cmd", "bootstrap"}, {"data", install.string()}}, 60s);
    const json known = a.ok({{"cmd", "known_anchors"}})["anchors"];
    ASSERT_EQ(known.size(), 1u) << known.dump();
    ASSERT_EQ(known[0]["node_id"], anchor_id);

    // The anchor back on its address; B bootstraps with it and registers.
    NodeProcess z{root.path() / "z", anchor_addr};
    ASSERT_EQ(z.node_id, anchor_id);
    z.ok({{"cmd", "anchor"}});
    const auto empty_install = root.path() / "b-install";
    fs::create_directories(empty_install);
    NodeProcess b{root.path() / "b", "127.0.0.58"};
    b.ok({{"cmd", "bootstrap"}, {"data", empty_install.string()}, {"default_anchor", anchor_id + "@" + anchor_addr}},
         60s);
    ASSERT_TRUE(linked(b, z)) << b.log_tail();
    ASSERT_FALSE(linked(a, b));

    EXPECT_EQ(ok_command(a, "request_referrals"), "Got 1 referrals from 1 anchors") << z.log_tail();
    EXPECT_TRUE(linked(a, b)) << a.log_tail();
}

TEST(E2eNetworkCommands, SyncAllBringsTheCircleKeySoThatTheCirclePostOpens) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.50"};
    NodeProcess b{root.path() / "b", "127.0.0.51"};
    b.connect_and_follow(a);

    a.ok({{"cmd", "circle_create"}, {"name", "Family"}});
    ok_command(a, "add_circle_member", {{"circleName", "Family"}, {"nodeIdHex", b.node_id}});
    const json post = a.ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "Family"}, {"text", "for the circle"}});

    EXPECT_EQ(ok_command(b, "sync_all"), "Sync complete");
    const json read = b.ok({{"cmd", "get"}, {"post_id", post["post_id"]}});
    EXPECT_EQ(read.value("text", ""), "for the circle") << read.dump() << "\n" << b.log_tail();
}

}  // namespace
}  // namespace nimbrel::e2e::test
