// Whole nodes in separate processes on loopback: posts, attachments,
// encrypted and circle posts, deletions and profiles travel between them
// through the real push, pull and fetch paths.
#include <string>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

constexpr std::size_t kFiveMiB = 5 * 1024 * 1024;

// Three nodes, each in a folder of one temporary root.
struct Trio {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.2"};
    NodeProcess b{root.path() / "b", "127.0.0.3"};
    NodeProcess c{root.path() / "c", "127.0.0.4"};
};

json get_post(NodeProcess& n, const std::string& id) { return n.ok({{"cmd", "get"}, {"post_id", id}}); }

// How fast a push arrives is measured by bench/e2e_push_latency.py; here the
// post must arrive by the push alone, before anyone pulls.
TEST(E2eScenarioTest, APublicPostReachesAFollowerByPushAndAnotherByPull) {
    Trio t;
    t.a.connect_and_follow(t.b);
    t.c.connect_and_follow(t.b);

    const json made = t.b.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "hello from b"}, {"attach", kFiveMiB}});
    const std::string post_id = made["post_id"];
    const std::string cid = made["attachments"][0];

    const json pushed = t.b.ok({{"cmd", "push"}, {"post_id", post_id}, {"peer", t.a.node_id}});
    EXPECT_EQ(pushed["reached"], 1);
    const json seen = t.a.ok({{"cmd", "wait_post"}, {"post_id", post_id}, {"timeout_ms", 20000}});
    ASSERT_TRUE(seen["found"]) << t.a.log_tail();
    const json on_a = get_post(t.a, post_id);
    EXPECT_EQ(on_a["text"], "hello from b");
    EXPECT_EQ(on_a["author"], t.b.posting_id);

    // The pushed post's blob follows it; a fetch of its own gets the same bytes.
    EXPECT_TRUE(t.a.ok({{"cmd", "wait_blob"}, {"cid", cid}, {"timeout_ms", 20000}})["found"]);
    const json fetched = t.a.ok({{"cmd", "fetch"}, {"cid", cid}, {"peer", t.b.node_id}});
    EXPECT_TRUE(fetched["found"]);
    EXPECT_EQ(fetched["size"], kFiveMiB);
    EXPECT_TRUE(fetched["hash_ok"]);
    const json held = t.a.ok({{"cmd", "blob"}, {"cid", cid}});
    EXPECT_EQ(held["size"], kFiveMiB);
    EXPECT_TRUE(held["hash_ok"]);

    // C was not pushed to: it has nothing until it pulls.
    EXPECT_FALSE(get_post(t.c, post_id)["found"]);
    EXPECT_EQ(t.c.ok({{"cmd", "pull"}, {"peer", t.b.node_id}})["new_posts"], 1);
    EXPECT_EQ(get_post(t.c, post_id)["text"], "hello from b");
    const json c_fetch = t.c.ok({{"cmd", "fetch"}, {"cid", cid}, {"peer", t.b.node_id}});
    EXPECT_TRUE(c_fetch["hash_ok"]);

    // A pull after the push brings nothing twice.
    EXPECT_EQ(t.a.ok({{"cmd", "pull"}, {"peer", t.b.node_id}})["new_posts"], 0);
}

TEST(E2eScenarioTest, EncryptedAndCirclePostsAreReadOnlyByTheirAudience) {
    Trio t;
    t.a.connect_and_follow(t.b);
    t.c.connect_and_follow(t.b);
    // C also follows A, so B's pull answers offer C the posts addressed to A.
    t.c.ok({{"cmd", "follow"}, {"id", t.a.posting_id}});

    const json direct = t.b.ok({{"cmd", "post"}, {"mode", "direct"}, {"to", {t.a.posting_id}}, {"text", "only for a"}});
    const std::string direct_id = direct["post_id"];
    t.a.ok({{"cmd", "pull"}, {"peer", t.b.node_id}});
    t.c.ok({{"cmd", "pull"}, {"peer", t.b.node_id}});
    const json a_direct = get_post(t.a, direct_id);
    ASSERT_TRUE(a_direct["found"]);
    EXPECT_EQ(a_direct["kind"], "encrypted");
    EXPECT_TRUE(a_direct["readable"]);
    EXPECT_EQ(a_direct["text"], "only for a");
    const json c_direct = get_post(t.c, direct_id);
    ASSERT_TRUE(c_direct["found"]) << "C should be offered the post it cannot read";
    EXPECT_FALSE(c_direct["readable"]);
    EXPECT_FALSE(c_direct.contains("text"));

    // A circle of A and C, a post both read; then C is removed and the key
    // moves to a new epoch that only A receives.
    t.b.ok({{"cmd", "circle_create"}, {"name", "friends"}});
    t.b.ok({{"cmd", "circle_add"}, {"name", "friends"}, {"member", t.a.posting_id}});
    t.b.ok({{"cmd", "circle_add"}, {"name", "friends"}, {"member", t.c.posting_id}});
    const std::string before_id =
        t.b.ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "friends"}, {"text", "circle, epoch 1"}})["post_id"];
    for (NodeProcess* n : {&t.a, &t.c}) {
        n->ok({{"cmd", "pull"}, {"peer", t.b.node_id}});
        EXPECT_GE(n->ok({{"cmd", "keys"}})["applied"], 1);
        const json p = get_post(*n, before_id);
        ASSERT_TRUE(p["found"]);
        EXPECT_EQ(p["kind"], "group");
        EXPECT_EQ(p["text"], "circle, epoch 1");
    }

    EXPECT_EQ(t.b.ok({{"cmd", "circle_remove"}, {"name", "friends"}, {"member", t.c.posting_id}})["epoch"], 2);
    const std::string after_id =
        t.b.ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "friends"}, {"text", "circle, epoch 2"}})["post_id"];
    for (NodeProcess* n : {&t.a, &t.c}) {
        n->ok({{"cmd", "pull"}, {"peer", t.b.node_id}});
        n->ok({{"cmd", "keys"}});
    }
    const json a_after = get_post(t.a, after_id);
    ASSERT_TRUE(a_after["found"]);
    EXPECT_EQ(a_after["text"], "circle, epoch 2");
    const json c_after = get_post(t.c, after_id);
    ASSERT_TRUE(c_after["found"]) << "C still follows A, a member, so it is offered the post";
    EXPECT_FALSE(c_after["readable"]);
    // What C could read before the removal it still reads.
    EXPECT_TRUE(get_post(t.c, before_id)["readable"]);
}

TEST(E2eScenarioTest, TheAuthorsSignedDeleteIsHonouredAndAForgedOneChangesNothing) {
    Trio t;
    t.a.connect_and_follow(t.b);
    t.c.connect_and_follow(t.b);
    const std::string p = t.b.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "to be deleted"}})["post_id"];
    const std::string q = t.b.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "to stay"}})["post_id"];
    for (NodeProcess* n : {&t.a, &t.c}) {
        EXPECT_EQ(n->ok({{"cmd", "pull"}, {"peer", t.b.node_id}})["new_posts"], 2);
    }

    t.b.ok({{"cmd", "delete"}, {"post_id", p}});
    EXPECT_FALSE(get_post(t.b, p)["found"]);
    for (NodeProcess* n : {&t.a, &t.c}) {
        n->ok({{"cmd", "pull"}, {"peer", t.b.node_id}});
        EXPECT_FALSE(get_post(*n, p)["found"]);
        EXPECT_TRUE(get_post(*n, q)["found"]);
    }

    // C signs a deletion of B's post with its own key and serves it, with a
    // post of its own beside it; A and B pull both from C. The plain post
    // arriving shows C's posts reached them; the forgery is refused.
    const std::string forged = t.c.ok({{"cmd", "forge_delete"}, {"post_id", q}})["control_post_id"];
    const std::string marker = t.c.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "from c"}})["post_id"];
    EXPECT_TRUE(get_post(t.c, forged)["found"]);
    EXPECT_TRUE(get_post(t.c, q)["found"]);
    for (NodeProcess* n : {&t.a, &t.b}) {
        n->connect_and_follow(t.c);
        n->ok({{"cmd", "pull"}, {"peer", t.c.node_id}});
        EXPECT_TRUE(get_post(*n, marker)["found"]) << "C's own posts travel";
        EXPECT_FALSE(get_post(*n, forged)["found"]) << "a delete by another key than the author's is not kept";
    }
    t.a.ok({{"cmd", "pull"}, {"peer", t.b.node_id}});
    for (NodeProcess* n : {&t.a, &t.b, &t.c}) {
        const json held = get_post(*n, q);
        EXPECT_TRUE(held["found"]);
        EXPECT_EQ(held["text"], "to stay");
    }
    // The deleted post does not come back from anywhere.
    t.a.ok({{"cmd", "pull"}, {"peer", t.c.node_id}});
    EXPECT_FALSE(get_post(t.a, p)["found"]);
}

TEST(E2eScenarioTest, AProfileUpdateReachesAFollower) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.2"};
    NodeProcess b{root.path() / "b", "127.0.0.3"};
    a.connect_and_follow(b);
    b.ok({{"cmd", "profile"}, {"name", "Bea"}, {"bio", "first words"}});
    a.ok({{"cmd", "pull"}, {"peer", b.node_id}});
    json profile = a.ok({{"cmd", "profile_of"}, {"id", b.posting_id}});
    ASSERT_TRUE(profile["found"]);
    EXPECT_EQ(profile["display_name"], "Bea");
    EXPECT_EQ(profile["bio"], "first words");

    // A second update soon after the first sync still arrives.
    b.ok({{"cmd", "profile"}, {"name", "Bea B."}, {"bio", "second words"}});
    a.ok({{"cmd", "pull"}, {"peer", b.node_id}});
    profile = a.ok({{"cmd", "profile_of"}, {"id", b.posting_id}});
    EXPECT_EQ(profile["display_name"], "Bea B.");
    EXPECT_EQ(profile["bio"], "second words");
}

}  // namespace
}  // namespace nimbrel::e2e::test
