// The two own profiles: set_display_name and set_profile publish the
// posting profile (the default persona's, never the network id's) and
// answer it as stored, also when a set-back clock leaves the stored row in
// force; get/set_public_visible and set_anchors rewrite the network profile
// and keep what the other commands own. Across a mesh link the peer gets
// the blanked broadcast and keeps the name it held; a follower pulls the
// profile post and shows the name.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "linked_fixture.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/node/follow.hpp"

namespace nimbrel::desktop::testing::people {
namespace {

using types::NodeId;

std::optional<types::PublicProfile> profile_of(CommandFixture& f, const NodeId& id) {
    return with_db(f, [&](storage::Storage& db) { return db.get_profile(id); });
}

void store_profile(CommandFixture& f, const types::PublicProfile& p) {
    with_db(f, [&](storage::Storage& db) { return db.store_signed_profile(p); });
}

TEST(Profiles, PublishingWritesThePostingProfileOnly) {
    CommandFixture f;
    const NodeId me = f.node()->default_posting_id;
    const NodeId net = f.node()->node_id;
    ASSERT_NE(me, net);
    EXPECT_EQ(f.ok("get_public_visible"), true);  // no network row yet

    const Json set = f.ok("set_profile", {{"name", " Ann "}, {"bio", "hello"}});
    EXPECT_EQ(set.dump(), R"({"nodeId":")" + hex(me) + R"(","displayName":" Ann ","bio":"hello","anchors":[]})");
    EXPECT_FALSE(profile_of(f, net).has_value());
    EXPECT_EQ(f.ok("set_public_visible", {{"visible", false}}), nullptr);
    EXPECT_EQ(f.ok("get_public_visible"), false);
    // The posting profile keeps its own flag and name.
    EXPECT_TRUE(profile_of(f, me)->public_visible);
    EXPECT_EQ(profile_of(f, me)->display_name, " Ann ");
    EXPECT_EQ(profile_of(f, net)->display_name, "");

    struct Case {
        const char* what;
        const char* command;
        Json args;
        bool stored_row_newer;  // as after a clock set back
        const char* name;
        const char* bio;
    };
    const Case cases[] = {
        {"the name alone clears the bio", "set_display_name", {{"name", "Bo"}}, false, "Bo", ""},
        {"a set-back clock keeps the stored row", "set_profile", {{"name", "Late"}, {"bio", "x"}}, true, "Bo", ""},
        {"an empty name is published", "set_display_name", {{"name", ""}}, false, "", ""},
        {"a later clock writes again", "set_profile", {{"name", "Cy"}, {"bio", "b"}}, false, "Cy", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stored_row_newer) {
            exec(f, "UPDATE profiles SET updated_at = " + std::to_string(now_ms() + 3'600'000) +
                        " WHERE node_id = x'" + hex(me) + "'");
        }
        const auto posts_before = count(f, "SELECT COUNT(*) FROM posts");
        const Json got = f.ok(c.command, c.args);
        EXPECT_EQ(got["nodeId"], hex(me));
        EXPECT_EQ(got["displayName"], c.name);
        EXPECT_EQ(got["bio"], c.bio);
        EXPECT_EQ(profile_of(f, me)->display_name, c.name);
        EXPECT_EQ(profile_of(f, me)->bio, c.bio);
        // Each call signs and stores a profile post, applied or not.
        EXPECT_EQ(count(f, "SELECT COUNT(*) FROM posts"), posts_before + 1);
        EXPECT_EQ(f.ok("get_public_visible"), false);
        if (c.stored_row_newer) exec(f, "UPDATE profiles SET updated_at = 1 WHERE node_id = x'" + hex(me) + "'");
    }
}

TEST(Profiles, NetworkProfileRewritesKeepTheOtherFields) {
    CommandFixture f;
    LogLines lines("node");
    const NodeId net = f.node()->node_id;
    const NodeId a = posts::make_author().id;
    const NodeId b = posts::make_author().id;

    // No row: one is made with empty texts, no anchors, no recent peers.
    EXPECT_EQ(f.ok("set_public_visible", {{"visible", false}}), nullptr);
    auto row = profile_of(f, net);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->display_name, "");
    EXPECT_TRUE(row->anchors.empty());
    EXPECT_TRUE(row->recent_peers.empty());
    EXPECT_FALSE(row->public_visible);

    types::PublicProfile held;
    held.node_id = net;
    held.display_name = "Net name";
    held.bio = "net bio";
    held.updated_at = 1;
    held.anchors = {a};
    held.public_visible = false;
    held.avatar_cid = posts::random_id();
    exec(f, "DELETE FROM profiles");
    store_profile(f, held);
    f.ok("set_profile", {{"name", "Posting"}, {"bio", "other"}});

    EXPECT_EQ(f.ok("set_public_visible", {{"visible", true}}), nullptr);
    row = profile_of(f, net);
    EXPECT_EQ(row->display_name, "Net name");
    EXPECT_EQ(row->bio, "net bio");
    EXPECT_EQ(row->anchors, std::vector<NodeId>{a});
    EXPECT_EQ(row->avatar_cid, held.avatar_cid);
    EXPECT_TRUE(row->public_visible);
    EXPECT_GT(row->updated_at, 1u);

    // Upper case in, lower case out, order and repeats kept; the flag, the
    // texts and the avatar stay.
    std::string upper = hex(b);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const Json anchors = f.ok("set_anchors", {{"anchors", {upper, hex(a), hex(b), hex(net)}}});
    EXPECT_EQ(anchors.dump(), R"({"nodeId":")" + hex(net) + R"(","displayName":"Net name","bio":"net bio","anchors":[")" +
                                  hex(b) + R"(",")" + hex(a) + R"(",")" + hex(b) + R"(",")" + hex(net) + R"("]})");
    row = profile_of(f, net);
    EXPECT_EQ(row->anchors, (std::vector<NodeId>{b, a, b, net}));
    EXPECT_TRUE(row->public_visible);
    EXPECT_EQ(row->avatar_cid, held.avatar_cid);
    EXPECT_EQ(f.ok("set_anchors", {{"anchors", Json::array()}})["anchors"], Json::array());
    // No mesh link: nobody was pushed to, and no line says so.
    EXPECT_TRUE(lines.with("Pushed anchor update").empty());
    f.ok("set_anchors", {{"anchors", {hex(a)}}});

    // A stored row newer than the clock stays; the answer is the profile built.
    exec(f, "UPDATE profiles SET updated_at = " + std::to_string(now_ms() + 3'600'000) + " WHERE node_id = x'" +
                hex(net) + "'");
    const auto newer = profile_of(f, net);
    EXPECT_EQ(f.ok("set_anchors", {{"anchors", {hex(b)}}})["anchors"], Json::array({hex(b)}));
    EXPECT_EQ(profile_of(f, net), newer);

    // One bad text among three stores nothing.
    const std::string good = hex(b);
    struct Bad {
        std::string text;
        const char* error;
    };
    const Bad bad[] = {
        {good.substr(0, 63), "Odd number of digits"},
        {good.substr(0, 3) + "x" + good.substr(4), "Invalid character 'x' at position 3"},
        {good.substr(0, 62), "expected 32 bytes, got 31"},
        {good + "00", "expected 32 bytes, got 33"},
    };
    const auto before = profile_of(f, net);
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f.error("set_anchors", {{"anchors", {good, c.text, good}}}), c.error);
        EXPECT_EQ(profile_of(f, net), before);
    }
}

TEST(Profiles, APeerGetsTheBlankedBroadcastAndAFollowerTheName) {
    CommandFixture a;
    CommandFixture b;
    const NodeId a_net = a.node()->node_id;
    a.ok("set_profile", {{"name", "Ann"}, {"bio", "bio"}});
    // b knows a's network id under a name it holds already.
    types::PublicProfile held;
    held.node_id = a_net;
    held.display_name = "Held";
    held.bio = "held bio";
    held.updated_at = 1;
    store_profile(b, held);
    link(a, b);

    EXPECT_EQ(a.ok("set_public_visible", {{"visible", false}}), nullptr);
    ASSERT_TRUE(eventually([&] {
        auto p = profile_of(b, a_net);
        return p && !p->public_visible;
    }));
    auto got = profile_of(b, a_net);
    EXPECT_EQ(got->display_name, "Held");
    EXPECT_EQ(got->bio, "held bio");
    // The recent peers of the push name the linked peer.
    EXPECT_EQ(profile_of(a, a_net)->recent_peers, std::vector<NodeId>{b.node()->node_id});

    const NodeId anchor = posts::make_author().id;
    LogLines lines("node");
    a.ok("set_anchors", {{"anchors", {hex(anchor)}}});
    EXPECT_EQ(lines.with("Pushed anchor update to peers").size(), 1u);
    EXPECT_EQ(lines.with("Pushed anchor update to peers pushed=1").size(), 1u);
    ASSERT_TRUE(eventually([&] {
        auto p = profile_of(b, a_net);
        return p && p->anchors == std::vector<NodeId>{anchor};
    }));
    EXPECT_EQ(profile_of(b, a_net)->display_name, "Held");

    // A follower of the posting identity pulls the profile post.
    posts::follow(b, a.node()->default_posting_id);
    b.run(network::pull_from_peer(*b.node()->network, a_net));
    EXPECT_EQ(b.run(node::get_display_name(*b.node(), a.node()->default_posting_id)), std::optional<std::string>("Ann"));
}

}  // namespace
}  // namespace nimbrel::desktop::testing::people
