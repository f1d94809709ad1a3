// The road of an encrypted post with large attachments between separate
// node processes: created by its author's operation, prefetched by a
// follower, its manifest chain pushed on the author's next post, and its
// attachments found at the follower by the recipient once the author is gone.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

constexpr std::size_t kTenMiB = 10 * 1024 * 1024;
constexpr std::size_t kOneMiB = 1024 * 1024;

TEST(E2eContentTest, AnEncryptedPostsAttachmentsReachTheRecipientFromAFollowerOnceTheAuthorIsGone) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.2"};
    NodeProcess b{root.path() / "b", "127.0.0.3"};
    NodeProcess c{root.path() / "c", "127.0.0.4"};
    b.connect_and_follow(a);
    c.connect_and_follow(a);

    const json made = a.ok({{"cmd", "post"},
                            {"mode", "direct"},
                            {"to", {b.posting_id}},
                            {"text", "two files for b"},
                            {"attach_sizes", {kTenMiB, kOneMiB}}},
                           120s);
    const std::string post_id = made["post_id"];
    ASSERT_EQ(made["attachments"].size(), 2u);

    // C follows A: it is offered the post (A's own copy of the key is in it),
    // cannot read it, and prefetches both blobs.
    c.ok({{"cmd", "pull"}, {"peer", a.node_id}}, 120s);
    const json on_c = c.ok({{"cmd", "get"}, {"post_id", post_id}});
    ASSERT_TRUE(on_c["found"]);
    EXPECT_FALSE(on_c["readable"]);
    c.ok({{"cmd", "prefetch"}, {"peer", a.node_id}}, 120s);
    for (const auto& cid : made["attachments"]) {
        const json held = c.ok({{"cmd", "blob"}, {"cid", cid}});
        EXPECT_TRUE(held["hash_ok"]) << c.log_tail();
    }

    // A's next post with an attachment signs the first post's manifests again
    // and pushes them to C, which holds their blobs.
    const json next =
        a.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "later"}, {"attach", 1000}}, 120s);
    const std::string next_id = next["post_id"];
    const std::string first_cid = made["attachments"][0];
    bool listed = false;
    for (int i = 0; i < 200 && !listed; ++i) {
        const json m = c.ok({{"cmd", "manifest"}, {"cid", first_cid}});
        if (m["found"] && !m["following"].empty()) {
            EXPECT_EQ(m["following"].back(), next_id);
            EXPECT_TRUE(m["verifies"]);
            listed = true;
        } else {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(listed) << c.log_tail();

    // B pulls the post but fetches nothing; then A is gone.
    b.ok({{"cmd", "pull"}, {"peer", a.node_id}}, 120s);
    const json on_b = b.ok({{"cmd", "get"}, {"post_id", post_id}});
    ASSERT_TRUE(on_b["found"]);
    EXPECT_EQ(on_b["text"], "two files for b");
    a.kill9();

    // B links with C, whose exchange tells B that C holds the post, and gets
    // both attachments through the fallback, opening to the original files.
    b.ok({{"cmd", "connect"}, {"peer", c.node_id}, {"addr", c.addr}});
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string cid = made["attachments"][i];
        const json got = b.ok({{"cmd", "fetch_fallback"}, {"cid", cid}, {"post_id", post_id}}, 180s);
        ASSERT_TRUE(got["found"]) << b.log_tail();
        EXPECT_TRUE(got["hash_ok"]);
        const json opened = b.ok({{"cmd", "open_blob"}, {"cid", cid}, {"post_id", post_id}});
        ASSERT_TRUE(opened["found"]);
        EXPECT_EQ(opened["hash"], made["files"][i]);
        EXPECT_EQ(opened["size"], i == 0 ? kTenMiB : kOneMiB);
    }
}

}  // namespace
}  // namespace nimbrel::e2e::test
