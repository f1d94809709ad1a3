// People and circle commands between two node processes, through the
// application's own command table: B adds A by its connect string and has
// A's posts and public name at once; A adds B's network id to a circle, B
// reads A's circle post after a pull; A's profile for the circle is pushed
// to B, which then names A by it; A removes B, and B still reads the old
// post but not the next one.
#include <gtest/gtest.h>

#include "command_calls.hpp"
#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

TEST(E2ePeopleCommands, ConnectByStringThenCircleMembershipAndRemoval) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.2"};
    NodeProcess b{root.path() / "b", "127.0.0.3"};
    ok_command(a, "set_profile", {{"name", "Ann"}, {"bio", "in public"}});
    const json before = a.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "from a"}});

    // The pull of the connect brings A's posts, its public name and, with
    // them, A's default persona, the author of A's circle profiles.
    const json connected = ok_command(b, "connect_peer", {{"connectString", a.node_id + "@" + a.addr}});
    EXPECT_EQ(connected, "Connected and synced with Ann");
    EXPECT_EQ(read_post(b, before["post_id"])["text"], "from a") << b.log_tail();
    ASSERT_EQ(display_name_of(b, a.node_id), "Ann") << b.log_tail();

    a.ok({{"cmd", "circle_create"}, {"name", "Family"}});
    ok_command(a, "add_circle_member", {{"circleName", "Family"}, {"nodeIdHex", b.node_id}});
    const json first = a.ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "Family"}, {"text", "circle one"}});
    b.ok({{"cmd", "pull"}, {"peer", a.node_id}}, 60s);
    EXPECT_EQ(read_post(b, first["post_id"])["text"], "circle one") << b.log_tail();

    // A's circle profile reaches B by its push alone (no pull), and B opens
    // it with the circle's seed: A's network id and the cards of A's posts
    // show the circle's name.
    const json set = ok_command(a, "set_circle_profile",
                                {{"circleName", "Family"}, {"displayName", "Ann of the family"}, {"bio", "kin only"}});
    EXPECT_EQ(set.value("displayName", std::string()), "Ann of the family");
    EXPECT_EQ(wait_display_name(b, a.node_id, "Ann of the family"), "Ann of the family") << b.log_tail();
    EXPECT_EQ(ok_command(b, "resolve_display", {{"nodeIdHex", a.node_id}}).value("bio", std::string()), "kin only");
    EXPECT_EQ(card_author_name(b, first["post_id"]), "Ann of the family");
    EXPECT_EQ(card_author_name(b, before["post_id"]), "Ann of the family");

    ok_command(a, "remove_circle_member", {{"circleName", "Family"}, {"nodeIdHex", b.node_id}});
    const json next = a.ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "Family"}, {"text", "circle two"}});
    b.ok({{"cmd", "pull"}, {"peer", a.node_id}}, 60s);
    EXPECT_EQ(read_post(b, first["post_id"])["text"], "circle one");
    const json unread = read_post(b, next["post_id"]);
    EXPECT_FALSE(unread.value("readable", false)) << unread.dump();
}

}  // namespace
}  // namespace nimbrel::e2e::test
