// Circle commands between four node processes, through the application's own
// command table. A creates "Family" with B recorded in it, and B opens A's
// group post once the key distribution came with a pull. "Old" has no key,
// so A's posts there are encrypted to each member, with a 1 MiB attachment:
// a revoke of C in sync mode leaves C out of every copy served afterwards
// (D, which follows B, pulls one without C's key) and takes C's key out of
// C's own copy with its control post; a revoke in re-encrypt mode replaces
// the post with one B opens, attachment and all, and C does not, and the old
// post goes from A and from A's followers. Last, a "Family" deleted after two
// keys and a removal takes every key of the name with it: the circle made
// anew for C gives B nothing to open A's next post with.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_calls.hpp"

namespace nimbrel::e2e::test {
namespace {

constexpr std::size_t kAttachment = 1024 * 1024;

// The posts of A's default persona with attachments, encrypted to
// recipients, held by `n`, other than `known`.
std::vector<json> other_posts_of(NodeProcess& n, const NodeProcess& a, const std::vector<std::string>& known) {
    std::vector<json> out;
    const json held = n.ok({{"cmd", "posts"}, {"author", a.posting_id}});
    for (const auto& p : held["posts"]) {
        if (p["kind"] != "encrypted" || p["attachments"].empty()) continue;
        if (std::find(known.begin(), known.end(), p["id"].get<std::string>()) != known.end()) continue;
        out.push_back(p);
    }
    return out;
}

// The attachment fetched from `peer` and opened for its post: {"found":...,
// "size":..., "hash": hash of the clear bytes}.
// A fetch the peer refuses leaves nothing to open.
json fetch_and_open(NodeProcess& n, const NodeProcess& peer, const std::string& post_id, const std::string& cid) {
    n.call({{"cmd", "fetch"}, {"cid", cid}, {"peer", peer.node_id}, {"post_id", post_id}}, 60s);
    return n.ok({{"cmd", "open_blob"}, {"cid", cid}, {"post_id", post_id}});
}

void pull(NodeProcess& n, const NodeProcess& from) { n.ok({{"cmd", "pull"}, {"peer", from.node_id}}, 60s); }

TEST(E2eCircleCommands, RevokedMembersLeaveEveryLaterCopyAndADeletedCircleTakesAllItsKeys) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.40"};
    NodeProcess b{root.path() / "b", "127.0.0.41"};
    NodeProcess c{root.path() / "c", "127.0.0.42"};
    NodeProcess d{root.path() / "d", "127.0.0.43"};
    ASSERT_NE(a.node_id, a.posting_id);
    for (NodeProcess* member : {&b, &c}) {
        member->ok({{"cmd", "follow"}, {"id", a.node_id}});
        member->ok({{"cmd", "connect"}, {"peer", a.node_id}, {"addr", a.addr}});
    }

    // "Family": B recorded first, then the circle created; B applies the
    // distribution that comes with its pull and opens the group post.
    ok_command(a, "add_circle_member", {{"circleName", "Family"}, {"nodeIdHex", b.node_id}});
    ok_command(a, "create_circle", {{"name", "Family"}});
    const json family = a.ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "Family"}, {"text", "family one"}});
    EXPECT_EQ(read_post(a, family["post_id"])["kind"], "group");
    pull(b, a);
    EXPECT_EQ(read_post(b, family["post_id"]).value("text", ""), "family one") << b.log_tail();

    // "Old", without a key: each member gets a key of the post's own.
    ok_command(a, "add_circle_member", {{"circleName", "Old"}, {"nodeIdHex", b.node_id}});
    ok_command(a, "add_circle_member", {{"circleName", "Old"}, {"nodeIdHex", c.node_id}});
    const json kept =
        a.ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "Old"}, {"text", "old one"}, {"attach", kAttachment}});
    const std::string kept_id = kept["post_id"];
    pull(b, a);
    pull(c, a);
    EXPECT_EQ(read_post(c, kept_id).value("text", ""), "old one") << c.log_tail();
    std::vector<std::string> all_three{a.posting_id, b.node_id, c.node_id};
    std::sort(all_three.begin(), all_three.end());
    EXPECT_EQ(recipients_of(c, kept_id), all_three);

    // Sync mode: same content key, C's copy of it gone from A's post.
    EXPECT_EQ(ok_command(a, "revoke_circle_access", {{"circleName", "Old"}, {"nodeIdHex", c.node_id}}), 1);
    std::vector<std::string> without_c{a.posting_id, b.node_id};
    std::sort(without_c.begin(), without_c.end());
    EXPECT_EQ(recipients_of(a, kept_id), without_c);

    // D follows B only, and pulls from A the copy without C's key.
    d.ok({{"cmd", "follow"}, {"id", b.node_id}});
    d.ok({{"cmd", "connect"}, {"peer", a.node_id}, {"addr", a.addr}});
    pull(d, a);
    ASSERT_TRUE(read_post(d, kept_id)["found"]) << d.log_tail();
    EXPECT_EQ(recipients_of(d, kept_id), without_c);

    // C's copy loses its key with the control post; B still reads the post
    // and its attachment.
    pull(c, a);
    const json at_c = read_post(c, kept_id);
    ASSERT_TRUE(at_c["found"]);
    EXPECT_FALSE(at_c.value("readable", true)) << at_c.dump();
    EXPECT_EQ(recipients_of(c, kept_id), without_c);
    pull(b, a);
    EXPECT_EQ(read_post(b, kept_id).value("text", ""), "old one");
    const json kept_blob = fetch_and_open(b, a, kept_id, kept["attachments"][0]);
    EXPECT_TRUE(kept_blob["found"]) << b.log_tail();
    EXPECT_EQ(kept_blob.value("hash", ""), kept["files"][0]);

    // Re-encrypt mode, for a post that names C again (C is still a member).
    const json replaced = a.ok(
        {{"cmd", "post"}, {"mode", "circle"}, {"circle", "Old"}, {"text", "old two"}, {"attach", kAttachment}});
    const std::string replaced_id = replaced["post_id"];
    for (NodeProcess* n : {&b, &c, &d}) pull(*n, a);
    EXPECT_EQ(read_post(c, replaced_id).value("text", ""), "old two") << c.log_tail();
    ASSERT_TRUE(read_post(d, replaced_id)["found"]) << d.log_tail();
    EXPECT_EQ(ok_command(a, "revoke_circle_access",
                         {{"circleName", "Old"}, {"nodeIdHex", c.node_id}, {"mode", "reencrypt"}}),
              1);
    const std::vector<std::string> known{kept_id, replaced_id};
    const auto fresh_at_a = other_posts_of(a, a, known);
    ASSERT_EQ(fresh_at_a.size(), 1u) << a.log_tail();
    const std::string fresh_id = fresh_at_a[0]["id"];
    EXPECT_EQ(fresh_at_a[0]["timestamp_ms"], replaced["timestamp_ms"]);
    EXPECT_EQ(recipients_of(a, fresh_id), without_c);
    ASSERT_EQ(fresh_at_a[0]["attachments"].size(), 1u);
    const std::string fresh_cid = fresh_at_a[0]["attachments"][0]["cid"];
    EXPECT_NE(fresh_cid, replaced["attachments"][0]);
    for (NodeProcess* n : {&b, &c, &d}) pull(*n, a);

    // B opens the new post and its attachment to the bytes first attached.
    EXPECT_EQ(read_post(b, fresh_id).value("text", ""), "old two") << b.log_tail();
    const json fresh_blob = fetch_and_open(b, a, fresh_id, fresh_cid);
    EXPECT_TRUE(fresh_blob["found"]) << b.log_tail();
    EXPECT_EQ(fresh_blob.value("size", 0u), kAttachment);
    EXPECT_EQ(fresh_blob.value("hash", ""), replaced["files"][0]);
    // C opens neither; D holds the copy without C's key.
    const json fresh_at_c = read_post(c, fresh_id);
    EXPECT_FALSE(fresh_at_c.value("readable", false)) << fresh_at_c.dump();
    EXPECT_FALSE(fetch_and_open(c, a, fresh_id, fresh_cid)["found"]);
    EXPECT_EQ(recipients_of(d, fresh_id), without_c);
    // The old post is gone from A and from the nodes that follow A (its
    // deletion is a control post of A's persona, served to A's followers;
    // D, which follows B alone, is not one of them).
    for (NodeProcess* n : {&a, &b, &c}) {
        EXPECT_FALSE(read_post(*n, replaced_id)["found"]) << (n == &c ? "c" : n == &b ? "b" : "a");
    }

    // "Family" keyed a second time, B removed, the circle deleted and made
    // anew for C: no key of the old name is left to pick, so A's next post
    // is C's to open and not B's, who held both earlier keys (B follows C,
    // so that A serves B the post).
    ok_command(a, "create_circle", {{"name", "Family"}});
    pull(b, a);
    ok_command(a, "remove_circle_member", {{"circleName", "Family"}, {"nodeIdHex", b.node_id}});
    ok_command(a, "delete_circle", {{"name", "Family"}});
    ok_command(a, "add_circle_member", {{"circleName", "Family"}, {"nodeIdHex", c.node_id}});
    ok_command(a, "create_circle", {{"name", "Family"}});
    b.ok({{"cmd", "follow"}, {"id", c.node_id}});
    const json anew = a.ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "Family"}, {"text", "family anew"}});
    EXPECT_EQ(read_post(a, anew["post_id"])["kind"], "group");
    pull(c, a);
    EXPECT_EQ(read_post(c, anew["post_id"]).value("text", ""), "family anew") << c.log_tail();
    pull(b, a);
    const json at_b = read_post(b, anew["post_id"]);
    ASSERT_TRUE(at_b["found"]) << b.log_tail();
    EXPECT_FALSE(at_b.value("readable", true)) << at_b.dump();
    // B still reads what it was given before.
    EXPECT_EQ(read_post(b, family["post_id"]).value("text", ""), "family one");
}

}  // namespace
}  // namespace nimbrel::e2e::test
