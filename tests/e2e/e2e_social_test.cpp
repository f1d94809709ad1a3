// Two people who add each other by connect string only, as separate node
// processes: each follows the other's network id, and so sees the other's
// default persona's posts (by pull, and by push for a post with an
// attachment), reads messages addressed to its network id and to its
// persona, and reads the other's circle posts after one pull, with no key
// step of its own. A second persona stays apart, a removed member reads the
// old circle post but not the next, and a kill -9 between pulls loses nothing.
// A circle profile that B sets for a circle A is a member of is pushed to A,
// which then names B by it (for B's network id and on the cards of B's
// posts), and names B publicly again once B deletes it.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "command_calls.hpp"
#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

bool feed_has(NodeProcess& n, const std::string& text) {
    const json feed = n.ok({{"cmd", "feed"}});
    for (const auto& p : feed["posts"]) {
        if (p["text"] == text) return true;
    }
    return false;
}

// Connect strings only: A reaches B by its network id and address, and each
// follows the other's network id.
void add_each_other(NodeProcess& a, NodeProcess& b) {
    a.ok({{"cmd", "connect"}, {"peer", b.node_id}, {"addr", b.addr}});
    a.ok({{"cmd", "follow"}, {"id", b.node_id}});
    b.ok({{"cmd", "follow"}, {"id", a.node_id}});
}




TEST(E2eSocialTest, PeopleWhoAddEachOtherByConnectStringSeeEachOthersPostsMessagesAndCircles) {
    TempRoot root;
    std::optional<NodeProcess> a;
    a.emplace(root.path() / "a", "127.0.0.2");
    NodeProcess b{root.path() / "b", "127.0.0.3"};
    add_each_other(*a, b);

    // B's public post as its default persona reaches A's feed by one pull.
    b.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "hello from b"}});
    a->ok({{"cmd", "pull"}, {"peer", b.node_id}}, 60s);
    EXPECT_TRUE(feed_has(*a, "hello from b")) << a->log_tail();
    const json persona = a->ok({{"cmd", "persona_of"}, {"id", b.node_id}});
    ASSERT_TRUE(persona["found"]);
    EXPECT_EQ(persona["persona"], b.posting_id);

    // A post with an attachment comes by its manifest's push, with no pull
    // (within a second on a quiet machine; the limit leaves room for a
    // loaded one).
    const json pushed = b.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "pushed"}, {"attach", 1000}});
    EXPECT_EQ(b.ok({{"cmd", "push"}, {"post_id", pushed["post_id"]}, {"peer", a->node_id}})["reached"], 1);
    const json seen = a->ok({{"cmd", "wait_post"}, {"post_id", pushed["post_id"]}, {"timeout_ms", 10000}}, 30s);
    EXPECT_TRUE(seen["found"]) << a->log_tail();

    // A post of B's second persona never reaches A.
    const std::string second = b.ok({{"cmd", "add_persona"}, {"name", "second"}})["node_id"];
    const json apart = b.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "second persona"}, {"as", second}});
    a->ok({{"cmd", "pull"}, {"peer", b.node_id}}, 60s);
    EXPECT_FALSE(read_post(*a, apart["post_id"])["found"]);
    EXPECT_FALSE(feed_has(*a, "second persona"));

    // A writes to B's network id; B answers A's persona.
    const json to_b = a->ok({{"cmd", "post"}, {"mode", "direct"}, {"to", {b.node_id}}, {"text", "to b's id"}});
    b.ok({{"cmd", "pull"}, {"peer", a->node_id}}, 60s);
    const json on_b = read_post(b, to_b["post_id"]);
    ASSERT_TRUE(on_b["found"]) << b.log_tail();
    EXPECT_EQ(on_b["text"], "to b's id");
    const json to_a = b.ok({{"cmd", "post"}, {"mode", "direct"}, {"to", {a->posting_id}}, {"text", "to a's persona"}});
    a->ok({{"cmd", "pull"}, {"peer", b.node_id}}, 60s);
    const json on_a = read_post(*a, to_a["post_id"]);
    ASSERT_TRUE(on_a["found"]) << a->log_tail();
    EXPECT_EQ(on_a["text"], "to a's persona");

    // A's circle with B's network id: B reads its post after one pull.
    a->ok({{"cmd", "circle_create"}, {"name", "friends"}});
    a->ok({{"cmd", "circle_add"}, {"name", "friends"}, {"member", b.node_id}});
    const json first = a->ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "friends"}, {"text", "circle one"}});
    b.ok({{"cmd", "pull"}, {"peer", a->node_id}}, 60s);
    EXPECT_EQ(read_post(b, first["post_id"])["text"], "circle one") << b.log_tail();

    // A is killed and restarted at its address; nothing it had is lost.
    const std::string a_addr = a->addr;
    a->kill9();
    a.reset();
    a.emplace(root.path() / "a", a_addr);
    a->ok({{"cmd", "connect"}, {"peer", b.node_id}, {"addr", b.addr}});
    EXPECT_TRUE(feed_has(*a, "hello from b"));
    EXPECT_EQ(read_post(*a, to_a["post_id"])["text"], "to a's persona");

    // B removed and the key rotated: the next circle post is not B's to read.
    a->ok({{"cmd", "circle_remove"}, {"name", "friends"}, {"member", b.node_id}});
    const json next = a->ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "friends"}, {"text", "circle two"}});
    b.ok({{"cmd", "pull"}, {"peer", a->node_id}}, 60s);
    EXPECT_EQ(read_post(b, first["post_id"])["text"], "circle one");
    const json unread = read_post(b, next["post_id"]);
    EXPECT_FALSE(unread.value("readable", false)) << unread.dump();
}

TEST(E2eSocialTest, ACircleProfileOfBShowsOnAMemberAndLeavesWhenBDeletesIt) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.2"};
    NodeProcess b{root.path() / "b", "127.0.0.3"};
    add_each_other(a, b);

    // B's public name reaches A with B's profile post, by one pull; with it
    // A records B's default persona, the author of B's circle profiles.
    ok_command(b, "set_profile", {{"name", "Bea"}, {"bio", "in public"}});
    const std::string card = b.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "from bea"}})["post_id"];
    a.ok({{"cmd", "pull"}, {"peer", b.node_id}}, 60s);
    ASSERT_EQ(display_name_of(a, b.node_id), "Bea") << a.log_tail();
    EXPECT_EQ(card_author_name(a, card), "Bea");

    // B's circle with A's network id: A holds its key after one pull.
    ok_command(b, "create_circle", {{"name", "Club"}});
    ok_command(b, "add_circle_member", {{"circleName", "Club"}, {"nodeIdHex", a.node_id}});
    a.ok({{"cmd", "pull"}, {"peer", b.node_id}}, 60s);

    // B's profile for the circle is pushed to A, and A names B by it.
    const json set = ok_command(b, "set_circle_profile",
                                {{"circleName", "Club"}, {"displayName", "Bea of the club"}, {"bio", "members only"}});
    EXPECT_EQ(set.value("displayName", std::string()), "Bea of the club");
    EXPECT_EQ(wait_display_name(a, b.node_id, "Bea of the club"), "Bea of the club") << a.log_tail();
    const json shown = ok_command(a, "resolve_display", {{"nodeIdHex", b.node_id}});
    EXPECT_EQ(shown.value("bio", std::string()), "members only");
    EXPECT_EQ(card_author_name(a, card), "Bea of the club");

    // B deletes it: the withdrawal reaches A, which names B publicly again.
    ok_command(b, "delete_circle_profile", {{"circleName", "Club"}});
    EXPECT_TRUE(ok_command(b, "get_circle_profile", {{"circleName", "Club"}}).is_null());
    EXPECT_EQ(wait_display_name(a, b.node_id, "Bea"), "Bea") << a.log_tail();
    EXPECT_EQ(card_author_name(a, card), "Bea");
}

}  // namespace
}  // namespace nimbrel::e2e::test
