// revoke_circle_access: only our recipient-list posts for the circle that
// name the target change. Sync mode narrows the recipients under the same
// content key and stores a signed visibility control post; re-encrypt mode
// ("reencrypt" exactly) stores a new post under a new key, its attachments
// sealed again, and deletes the old one. Every persona's posts are revoked
// with its own key; failures are not counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/node/post_create.hpp"
#include "profile/linked_fixture.hpp"

namespace nimbrel::desktop::testing::people {
namespace {

using types::NodeId;
using types::PostId;
using types::PostVisibility;

// One node whose default persona owns the circle "Old", with members b and c. The test keeps the
// seeds of both, so it can try to open a post as either member.
struct Circle {
    CommandFixture f;
    posts::Author b = posts::make_author();
    posts::Author c = posts::make_author();
    Circle() {
        // The rows go straight into the database instead of through the create_circle command,
        // which would also make a group key and a distribution post. The tests start with neither.
        with_db(f, [&](storage::Storage& db) {
            db.create_circle("Old");
            db.add_circle_member("Old", b.id);
            db.add_circle_member("Old", c.id);
            return 0;
        });
    }
    // A post of `author` for the circle, encrypted to each member.
    node::CreatedPost post(const NodeId& author, const std::string& text, std::vector<node::NewAttachment> files = {}) {
        types::VisibilityIntent intent{types::VisibilityIntent::Circle{"Old"}};
        // The default persona's secret is at hand on the node and is passed along. For another
        // persona only the id is given.
        if (author == f.node()->default_posting_id) {
            return f.run(node::create_post_inner(*f.node(), author, f.node()->default_posting_secret, text, intent,
                                                 std::move(files)));
        }
        return f.run(node::create_post_as(*f.node(), author, text, intent, std::move(files)));
    }
    // Answers the number of posts the command counted as revoked. Without a mode the argument is
    // left out altogether, which is a different request from an empty string.
    Json revoke(const NodeId& target, std::optional<std::string> mode = std::nullopt) {
        Json args{{"circleName", "Old"}, {"nodeIdHex", hex(target)}};
        if (mode) args["mode"] = *mode;
        return f.ok("revoke_circle_access", args);
    }
    // Read anew from the database on each call, so it shows what a revoke wrote. It is empty once
    // the post is deleted, so check it before use where that can happen.
    std::optional<std::pair<types::Post, PostVisibility>> stored(const PostId& id) {
        return with_db(f, [&](storage::Storage& db) { return db.get_post_with_visibility(id); });
    }
};

// The recipient ids, sorted.
std::vector<NodeId> recipients(const PostVisibility& v) {
    // std::get throws for a visibility that is not Encrypted, so callers pass recipient-list posts
    // only. Sorting keeps the comparisons independent of the stored order.
    std::vector<NodeId> out;
    for (const auto& k : std::get<PostVisibility::Encrypted>(v.value).recipients) out.push_back(k.recipient);
    std::sort(out.begin(), out.end());
    return out;
}

// Puts the expected ids in the same order as recipients() gives. Taking the vector by value lets
// callers pass a braced list.
std::vector<NodeId> sorted(std::vector<NodeId> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Opens the content key as `who` would, with that person's seed and the post's author id. Empty
// means that no entry in the list opens for them, which is how the tests recognise a revoked
// member.
std::optional<crypto::Cek> cek_for(const posts::Author& who, const types::Post& post, const PostVisibility& v) {
    return crypto::unwrap_cek_for_recipient(who.seed, who.id, post.author,
                                            std::get<PostVisibility::Encrypted>(v.value).recipients);
}

// Counts control posts of all authors by the text of their stored intent. A test that cares who
// signed must filter by author itself.
std::int64_t control_posts(CommandFixture& f) {
    return count(f, "SELECT COUNT(*) FROM posts WHERE visibility_intent LIKE '%Control%'");
}

TEST(Revoke, WhatIsSkippedAndWhatFails) {
    Circle s;
    const NodeId me = s.f.node()->default_posting_id;
    EXPECT_EQ(s.f.error("revoke_circle_access", {{"circleName", "Old"}, {"nodeIdHex", "zz"}}),
              "Invalid character 'z' at position 0");
    EXPECT_EQ(s.revoke(s.c.id), 0);  // no posts yet

    // Posts for the circle that cannot change: public, group-encrypted,
    // another author's, and one that never named the target.
    posts::store_public(s.f, me, 10, "open", posts::intent_of(types::VisibilityIntent::Circle{"Old"}));
    const auto g = posts::make_group();
    const auto grouped = posts::store_group_post(s.f, me, g, 11, "group", "Old");
    const auto foreign_author = posts::make_author();
    // This post does name c as a recipient, so its author is the only thing that keeps it out of
    // the revoke.
    const auto foreign = posts::store_encrypted(s.f, foreign_author, 12, "theirs", {s.c.id},
                                                posts::intent_of(types::VisibilityIntent::Circle{"Old"}));
    const auto other = posts::make_author();
    EXPECT_EQ(s.revoke(s.c.id), 0);
    EXPECT_EQ(s.stored(foreign.id)->second, foreign.visibility);
    EXPECT_EQ(s.stored(grouped.id)->second, grouped.visibility);

    const auto mine = s.post(me, "for the circle");
    // The post names b, c and its author. `other` is not among them, so there is no entry to take
    // away and the visibility must stay exactly as it was.
    EXPECT_EQ(s.revoke(other.id), 0);
    EXPECT_EQ(s.stored(mine.id)->second, mine.visibility);
    EXPECT_EQ(control_posts(s.f), 0);

    // Without a stored identity for the author the narrowing stays, the
    // control post is not made and the post is not counted.
    exec(s.f, "DELETE FROM posting_identities WHERE node_id = x'" + hex(me) + "'");
    // The narrowed list is stored before the control post is made, so a failure between the two
    // leaves c removed and the count at 0. A count of 0 therefore does not prove that nothing
    // changed.
    EXPECT_EQ(s.revoke(s.c.id), 0);
    EXPECT_EQ(recipients(s.stored(mine.id)->second), sorted({s.b.id, me}));
    EXPECT_EQ(control_posts(s.f), 0);
}

TEST(Revoke, SyncModeNarrowsUnderTheSameKey) {
    // None of these four equals "reencrypt": one is absent, one empty, one differs in case and one
    // has a trailing space. Each must fall back to sync mode without an error.
    for (const std::optional<std::string>& mode :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"ReEncrypt"},
          std::optional<std::string>{"reencrypt "}}) {
        SCOPED_TRACE(mode ? "'" + *mode + "'" : "absent");
        Circle s;
        const NodeId me = s.f.node()->default_posting_id;
        const auto first = s.post(me, "one");
        const auto second = s.post(me, "two");
        // Taken from the visibility returned at creation, before the revoke rewrites the stored
        // list, to compare with the key b unwraps afterwards.
        const auto cek_before = cek_for(s.b, first.post, first.visibility);
        EXPECT_EQ(s.revoke(s.c.id, mode), 2);
        for (const auto* p : {&first, &second}) {
            const auto now = s.stored(p->id);
            ASSERT_TRUE(now.has_value());
            EXPECT_EQ(now->first, p->post);  // same id, same content
            EXPECT_EQ(recipients(now->second), sorted({s.b.id, me}));
            EXPECT_FALSE(cek_for(s.c, now->first, now->second).has_value());
            EXPECT_TRUE(cek_for(s.b, now->first, now->second).has_value());
        }
        const auto after = s.stored(first.id);
        EXPECT_EQ(*cek_for(s.b, after->first, after->second), *cek_before);
        // One control post for each narrowed post, so two posts give two.
        EXPECT_EQ(control_posts(s.f), 2);
        // A second run finds nothing left to change.
        EXPECT_EQ(s.revoke(s.c.id, mode), 0);
    }
}

TEST(Revoke, ReencryptReplacesThePostAndKeepsItsAttachmentReadable) {
    Circle s;
    const NodeId me = s.f.node()->default_posting_id;
    const crypto::Bytes bytes(70'000, 0x5a);
    const auto old = s.post(me, "with a file", {{bytes, "image/png"}});
    const auto old_cid = old.post.attachments.at(0).cid;
    ASSERT_EQ(s.revoke(s.c.id, "reencrypt"), 1);

    EXPECT_FALSE(s.stored(old.id).has_value());
    EXPECT_FALSE(s.f.node()->blob_store->has(old_cid));
    const auto ids = with_db(s.f, [&](storage::Storage& db) { return db.find_posts_by_circle_intent(me, "Old"); });
    EXPECT_TRUE(ids.empty());  // the new post carries no circle intent
    const auto all = with_db(s.f, [](storage::Storage& db) { return db.list_posts_with_visibility(); });
    // The replacement has a new id and no circle intent, so it is found by author and encrypted
    // visibility. Only one such post exists here once the old one is deleted.
    std::optional<storage::PostListItem> fresh;
    for (const auto& p : all) {
        if (p.post.author == me && std::holds_alternative<PostVisibility::Encrypted>(p.visibility.value)) fresh = p;
    }
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE(fresh->id, old.id);
    // The replacement takes over the original time, so it keeps its place in time although its id
    // is new.
    EXPECT_EQ(fresh->post.timestamp_ms, old.post.timestamp_ms);
    EXPECT_EQ(recipients(fresh->visibility), sorted({s.b.id, me}));
    EXPECT_FALSE(cek_for(s.c, fresh->post, fresh->visibility).has_value());
    const auto cek = cek_for(s.b, fresh->post, fresh->visibility);
    ASSERT_TRUE(cek.has_value());
    // `old` is the copy returned at creation, so its key can still be unwrapped after the stored
    // post is gone.
    EXPECT_NE(*cek, *cek_for(s.b, old.post, old.visibility));
    EXPECT_EQ(crypto::decrypt_post(fresh->post.content, s.b.seed, s.b.id, me,
                                   std::get<PostVisibility::Encrypted>(fresh->visibility.value).recipients),
              std::optional<std::string>("with a file"));

    ASSERT_EQ(fresh->post.attachments.size(), 1u);
    const auto& a = fresh->post.attachments[0];
    EXPECT_NE(a.cid, old_cid);
    EXPECT_EQ(a.mime_type, "image/png");
    const auto sealed = s.f.node()->blob_store->get(a.cid);
    ASSERT_TRUE(sealed.has_value());
    // The recorded size is that of the sealed bytes, not of the 70,000 plain ones.
    EXPECT_EQ(a.size_bytes, sealed->size());
    // The key b unwrapped from the post's recipient list also opens the attachment, so text and
    // file share one content key.
    EXPECT_EQ(crypto::decrypt_bytes_with_cek(*sealed, *cek), bytes);
    EXPECT_EQ(count(s.f, "SELECT COUNT(*) FROM blobs WHERE pinned = 1 AND cid = x'" + hex(a.cid) + "'"), 1);
}

TEST(Revoke, AMissingAttachmentFailsThePostBeforeAnythingIsWritten) {
    Circle s;
    const NodeId me = s.f.node()->default_posting_id;
    const auto old = s.post(me, "file gone", {{crypto::Bytes(10, 1), "text/plain"}});
    // Only the stored blob goes; the post still lists the attachment, so re-encryption has nothing
    // to read and seal again.
    s.f.node()->blob_store->delete_blob(old.post.attachments[0].cid);
    const auto posts_before = count(s.f, "SELECT COUNT(*) FROM posts");
    // The failure shows only as a post left out of the count, since the command itself still
    // succeeds. The two checks below show that no new post was added and that c is still a
    // recipient of the old one.
    EXPECT_EQ(s.revoke(s.c.id, "reencrypt"), 0);
    EXPECT_EQ(count(s.f, "SELECT COUNT(*) FROM posts"), posts_before);
    EXPECT_EQ(s.stored(old.id)->second, old.visibility);
}

TEST(Revoke, EachPersonasPostsWithItsOwnKey) {
    Circle s;
    const NodeId me = s.f.node()->default_posting_id;
    const Json persona = s.f.ok("create_posting_identity", {{"displayName", "Second"}});
    const NodeId p = *types::id_from_hex(persona["nodeId"].get<std::string>());
    const auto by_me = s.post(me, "mine");
    const auto by_p = s.post(p, "second's");
    // One post by each persona. Each author stays in the list of their own post, so p's post ends
    // with b and p, not with the default persona.
    EXPECT_EQ(s.revoke(s.c.id), 2);
    EXPECT_EQ(recipients(s.stored(by_p.id)->second), sorted({s.b.id, p}));
    // The control post of each is signed by the post's author.
    EXPECT_EQ(count(s.f, "SELECT COUNT(*) FROM posts WHERE visibility_intent LIKE '%Control%' AND author = x'" +
                             hex(p) + "'"),
              1);

    const auto again = s.post(p, "again");
    // Three posts still name b: by_me and by_p, which kept their circle intent when c was narrowed
    // out, and the new one.
    EXPECT_EQ(s.revoke(s.b.id, "reencrypt"), 3);
    EXPECT_FALSE(s.stored(by_me.id).has_value());
    EXPECT_FALSE(s.stored(again.id).has_value());
    // The re-encrypted posts keep their authors.
    const auto all = with_db(s.f, [](storage::Storage& db) { return db.list_posts_with_visibility(); });
    std::size_t of_p = 0;
    for (const auto& item : all) {
        if (item.post.author == p && std::holds_alternative<PostVisibility::Encrypted>(item.visibility.value)) {
            ++of_p;
            const auto now = recipients(item.visibility);
            EXPECT_EQ(std::count(now.begin(), now.end(), s.b.id), 0);
        }
    }
    // The replacements of by_p and again. The control post p signed earlier is not
    // recipient-encrypted and is not counted.
    EXPECT_EQ(of_p, 2u);
}

TEST(Revoke, PeersReceiveCopiesWithoutTheRevokedMember) {
    // d is a second node that follows the author but is no recipient itself. It shows what a
    // peer's stored copy looks like after each kind of revoke.
    Circle s;
    CommandFixture d;
    const NodeId me = s.f.node()->default_posting_id;
    const auto kept = s.post(me, "synced");
    const auto replaced = s.post(me, "replaced");
    link(d, s.f);
    posts::follow(d, me);
    const auto stored_at_d = [&](const PostId& id) {
        return with_db(d, [&](storage::Storage& db) { return db.get_post_with_visibility(id); });
    };
    d.run(network::pull_from_peer(*d.node()->network, s.f.node()->node_id));
    ASSERT_TRUE(stored_at_d(kept.id).has_value());
    // The starting point: the copy d pulled carries all three entries, so the later checks prove a
    // removal and not a list that was short from the start.
    EXPECT_EQ(recipients(stored_at_d(kept.id)->second), sorted({s.b.id, s.c.id, me}));

    // Sync mode: the copy held already loses c's key with the control post.
    EXPECT_EQ(s.revoke(s.c.id), 2);
    // The revoke changes the author's own database; this pull is what brings the control posts
    // that narrow the copies at d.
    d.run(network::pull_from_peer(*d.node()->network, s.f.node()->node_id));
    EXPECT_EQ(recipients(stored_at_d(kept.id)->second), sorted({s.b.id, me}));
    EXPECT_EQ(recipients(stored_at_d(replaced.id)->second), sorted({s.b.id, me}));

    // Re-encrypt mode: the new post comes without b's key, the old one goes.
    EXPECT_EQ(s.revoke(s.b.id, "reencrypt"), 2);
    d.run(network::pull_from_peer(*d.node()->network, s.f.node()->node_id));
    EXPECT_FALSE(stored_at_d(kept.id).has_value());
    const auto all = with_db(d, [](storage::Storage& db) { return db.list_posts_with_visibility(); });
    std::size_t fresh = 0;
    for (const auto& item : all) {
        if (item.post.author != me || !std::holds_alternative<PostVisibility::Encrypted>(item.visibility.value)) continue;
        ++fresh;
        // c went in the first revoke and b in this one, so from {b, c, me} only the author is
        // left.
        EXPECT_EQ(recipients(item.visibility), std::vector<NodeId>{me});
    }
    // One replacement each for kept and replaced. Old copies still held at d would raise this
    // count.
    EXPECT_EQ(fresh, 2u);
}

}  // namespace
}  // namespace nimbrel::desktop::testing::people
