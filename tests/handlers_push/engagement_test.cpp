// Engagement diffs: every operation's rule as a table, the slot bound, and a
// diff applied to a real database (slot padding, the header rebuild, the
// policy in force before the diff, the sender's rights).
#include <gtest/gtest.h>

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/handlers/push_diff_rules.hpp"
#include "nimbrel/handlers/push_engagement.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/types/header.hpp"
#include "push_fixture.hpp"

namespace nimbrel::handlers::push_test {
namespace {

using Op = types::BlobHeaderDiffOp;
// Boxes one operation into the variant, with the alternative deduced from the argument.
// Op::Unknown is not boxed, so tests build it directly.
template <class T>
Op op(T v) {
    Op o;
    o.value = util::Box<T>(std::move(v));
    return o;
}

// Diffs in these tests are mostly for kPost; kOtherPost stands for an operation that names a
// different post than its diff.
const types::PostId kPost = some_id(100);
const types::PostId kOtherPost = some_id(101);

// The signature covers reactor, post, emoji and time, so a reaction made for one post does not
// verify for another. With `signed_` false the signature stays absent.
types::Reaction reaction(const Keys& by, const types::PostId& post, bool signed_ = true) {
    types::Reaction r;
    r.reactor = by.id;
    r.emoji = "+1";
    r.post_id = post;
    r.timestamp_ms = 1000;
    if (signed_) r.signature = crypto::sign_reaction(by.seed, by.id, post, r.emoji, r.timestamp_ms);
    return r;
}

// Signs the text as given. A test that wants a forgery changes `content` afterwards, which leaves
// the signature covering the old text.
types::InlineComment comment(const Keys& by, const types::PostId& post, std::string text = "hi") {
    types::InlineComment c;
    c.author = by.id;
    c.post_id = post;
    c.content = std::move(text);
    c.timestamp_ms = 2000;
    c.signature = crypto::sign_comment(by.seed, by.id, post, c.content, c.timestamp_ms, std::nullopt);
    return c;
}

// Runs op_allowed on one fresh context per row. Added reactions and comments are judged by who
// signed them, whoever delivers them; removals, edits and deletions are judged by the sender.
TEST(PushDiffRulesTest, EachOperationPassesOnlyItsOwnChecks) {
    const Keys alice = keys_of(1), bob = keys_of(2), author = keys_of(3);
    auto policy = [](types::CommentPermission c, types::ReactPermission r, std::vector<NodeId> blocked = {}) {
        types::CommentPolicy p;
        p.allow_comments = c;
        p.allow_reacts = r;
        p.blocklist = std::move(blocked);
        return p;
    };
    using CP = types::CommentPermission;
    using RP = types::ReactPermission;
    const auto open = policy(CP::Public, RP::Both);
    auto forged = comment(alice, kPost);
    forged.content = "changed after signing";

    struct Case {
        const char* name;
        Op op;
        NodeId sender;
        // Set by hand here, so the operation rules are tested apart from has_author_rights, which
        // the next test covers.
        bool author_rights;
        types::CommentPolicy policy;
        bool follows_alice;
        bool allowed;
    };
    // Most refusals differ in one fact from a row that passes: bob may deliver alice's signed
    // reaction, but not once alice is on the blocklist. "comments off" has alice followed, to show
    // that following does not override None. Slot writes and thread splits pass without author
    // rights, while an unknown operation is refused even with them.
    const std::vector<Case> cases = {
        {"reaction, signed", op(Op::AddReaction{reaction(alice, kPost)}), bob.id, false, open, false, true},
        {"reaction, no signature", op(Op::AddReaction{reaction(alice, kPost, false)}), bob.id, false, open, false,
         false},
        {"reaction for another post", op(Op::AddReaction{reaction(alice, kOtherPost)}), bob.id, false, open, false,
         false},
        {"reaction by a blocked node", op(Op::AddReaction{reaction(alice, kPost)}), bob.id, false,
         policy(CP::Public, RP::Both, {alice.id}), false, false},
        {"reactions off", op(Op::AddReaction{reaction(alice, kPost)}), bob.id, false, policy(CP::Public, RP::None),
         false, false},
        {"reactions public", op(Op::AddReaction{reaction(alice, kPost)}), bob.id, false,
         policy(CP::Public, RP::Public), false, true},
        {"reactions private", op(Op::AddReaction{reaction(alice, kPost)}), bob.id, false,
         policy(CP::Public, RP::Private), false, true},
        {"comment, signed", op(Op::AddComment{comment(alice, kPost)}), bob.id, false, open, false, true},
        {"comment, forged", op(Op::AddComment{forged}), bob.id, false, open, false, false},
        {"comment for another post", op(Op::AddComment{comment(alice, kOtherPost)}), bob.id, false, open, false,
         false},
        {"comment by a blocked node", op(Op::AddComment{comment(alice, kPost)}), bob.id, false,
         policy(CP::Public, RP::Both, {alice.id}), false, false},
        {"followers only, not followed", op(Op::AddComment{comment(alice, kPost)}), bob.id, false,
         policy(CP::FollowersOnly, RP::Both), false, false},
        {"followers only, followed", op(Op::AddComment{comment(alice, kPost)}), bob.id, false,
         policy(CP::FollowersOnly, RP::Both), true, true},
        {"comments off", op(Op::AddComment{comment(alice, kPost)}), bob.id, false, policy(CP::None, RP::Both), true,
         false},
        {"remove own reaction", op(Op::RemoveReaction{alice.id, "+1", kPost}), alice.id, false, open, false, true},
        {"remove another's reaction", op(Op::RemoveReaction{alice.id, "+1", kPost}), bob.id, false, open, false,
         false},
        {"author removes a reaction", op(Op::RemoveReaction{alice.id, "+1", kPost}), author.id, true, open, false,
         true},
        {"remove on another post", op(Op::RemoveReaction{alice.id, "+1", kOtherPost}), alice.id, false, open, false,
         false},
        {"edit own comment", op(Op::EditComment{alice.id, kPost, 2000, "x"}), alice.id, false, open, false, true},
        {"edit another's comment", op(Op::EditComment{alice.id, kPost, 2000, "x"}), bob.id, false, open, false,
         false},
        {"author edits a comment", op(Op::EditComment{alice.id, kPost, 2000, "x"}), author.id, true, open, false,
         true},
        {"delete own comment", op(Op::DeleteComment{alice.id, kPost, 2000}), alice.id, false, open, false, true},
        {"delete another's comment", op(Op::DeleteComment{alice.id, kPost, 2000}), bob.id, false, open, false,
         false},
        {"delete on another post", op(Op::DeleteComment{alice.id, kOtherPost, 2000}), alice.id, false, open, false,
         false},
        {"policy from the author", op(Op::SetPolicy{open}), author.id, true, open, false, true},
        {"policy from anyone else", op(Op::SetPolicy{open}), bob.id, false, open, false, false},
        {"thread split", op(Op::ThreadSplit{kOtherPost}), bob.id, false, open, false, true},
        {"receipt slot", op(Op::WriteReceiptSlot{kPost, 0, {1}}), bob.id, false, open, false, true},
        {"comment slot", op(Op::WriteCommentSlot{kPost, 0, {1}}), bob.id, false, open, false, true},
        {"added slots", op(Op::AddCommentSlots{kPost, 1, {{1}}}), bob.id, false, open, false, true},
        {"unknown", Op{Op::Unknown{}}, author.id, true, open, false, false},
    };
    for (const auto& c : cases) {
        DiffContext context;
        context.post_id = kPost;
        context.sender = c.sender;
        context.author_rights = c.author_rights;
        context.policy = c.policy;
        // The follow is of the comment's author, not of the sender: bob delivers the comment in
        // both followers-only rows.
        if (c.follows_alice) context.public_follows.insert(alice.id);
        EXPECT_EQ(op_allowed(context, c.op), c.allowed) << c.name;
    }
}

TEST(PushDiffRulesTest, TheRecordedNodeOfAPersonaActsForIt) {
    // `node` is followed by this node and recorded with `persona` as its
    // default persona; `stranger` is any other node.
    const Keys persona = keys_of(4), node = keys_of(5), stranger = keys_of(6);
    const types::CommentPolicy open;
    struct Case {
        const char* name;
        Op op;
        NodeId sender;
        // The persona recorded for the sending node, or nothing if none is. It has to equal the
        // persona acted for: the third row records one, but a different one, and is refused.
        std::optional<NodeId> sender_persona;
        bool allowed;
    };
    // The rows for the comments and the reaction hold persona.id as their author while node.id
    // sends them, so they pass only if the sender's recorded persona counts as the sender itself.
    const std::vector<Case> cases = {
        {"policy of the persona's post from its node", op(Op::SetPolicy{open}), node.id, persona.id, true},
        {"policy from another node", op(Op::SetPolicy{open}), stranger.id, std::nullopt, false},
        {"policy from a node recorded with another persona", op(Op::SetPolicy{open}), stranger.id, node.id, false},
        {"persona's comment deleted by its node", op(Op::DeleteComment{persona.id, kPost, 2000}), node.id, persona.id,
         true},
        {"persona's comment deleted by another node", op(Op::DeleteComment{persona.id, kPost, 2000}), stranger.id,
         std::nullopt, false},
        {"persona's reaction removed by its node", op(Op::RemoveReaction{persona.id, "+1", kPost}), node.id,
         persona.id, true},
        {"persona's comment edited by its node", op(Op::EditComment{persona.id, kPost, 2000, "x"}), node.id,
         persona.id, true},
    };
    for (const auto& c : cases) {
        DiffContext context;
        context.post_id = kPost;
        context.sender = c.sender;
        context.sender_persona = c.sender_persona;
        // The diff names the persona as its author, the stored post's author.
        context.author_rights = has_author_rights(context, persona.id, persona.id);
        EXPECT_EQ(op_allowed(context, c.op), c.allowed) << c.name;
    }
    // Even the right node gets no author rights from the diff's named author alone. The stored
    // post must have that same author: no stored post, or one by somebody else, gives none.
    DiffContext context;
    context.sender = node.id;
    context.sender_persona = persona.id;
    EXPECT_FALSE(has_author_rights(context, persona.id, std::nullopt)) << "post not stored";
    EXPECT_FALSE(has_author_rights(context, persona.id, stranger.id)) << "another author's post";
}

TEST(PushDiffRulesTest, SlotWritesPadUpToTheIndexAndStopAtTheBound) {
    // One slot is present and index 3 is written: slots 1 and 2 are filled with 256 zero bytes
    // each and slot 3 takes the data, which makes four. Slot 0 keeps its single byte.
    Slots slots{{9}};
    EXPECT_TRUE(write_slot(slots, 3, {7, 7}, kCommentGapSlotBytes, kMaxCommentSlotBytes));
    ASSERT_EQ(slots.size(), 4u);
    EXPECT_EQ(slots[0], std::vector<std::uint8_t>{9});
    EXPECT_EQ(slots[1], std::vector<std::uint8_t>(256, 0));
    EXPECT_EQ(slots[2], std::vector<std::uint8_t>(256, 0));
    EXPECT_EQ(slots[3], (std::vector<std::uint8_t>{7, 7}));
    EXPECT_TRUE(write_slot(slots, 1, {5}, kCommentGapSlotBytes, kMaxCommentSlotBytes));  // an existing slot is replaced
    EXPECT_EQ(slots.size(), 4u);

    Slots receipts;
    // The highest index a list can have. Writing it into an empty list fills every slot before it
    // with 64 byte fillers and ends exactly at the bound.
    EXPECT_TRUE(write_slot(receipts, kMaxSlotsPerList - 1, {1}, kReceiptGapSlotBytes, kMaxReceiptSlotBytes));
    EXPECT_EQ(receipts.size(), kMaxSlotsPerList);
    EXPECT_EQ(receipts[0].size(), 64u);
    // The first index past the bound and two huge ones. For 0xFFFFFFFF, index + 1 in 32 bits would
    // wrap to 0, so the index has to be refused before any size is worked out from it. The list
    // must come back unpadded.
    for (std::uint32_t index : {std::uint32_t(kMaxSlotsPerList), 4'000'000'000u, 0xFFFFFFFFu}) {
        Slots bounded{{1}};
        EXPECT_FALSE(write_slot(bounded, index, {2}, kCommentGapSlotBytes, kMaxCommentSlotBytes)) << index;
        EXPECT_EQ(bounded, Slots{{1}}) << index;
    }

    // One place is left. Two slots do not fit and neither is taken; a single one then fills the
    // list to the bound.
    Slots appended(kMaxSlotsPerList - 1);
    EXPECT_FALSE(append_slots(appended, Slots(2), kMaxCommentSlotBytes));
    EXPECT_EQ(appended.size(), kMaxSlotsPerList - 1);
    EXPECT_TRUE(append_slots(appended, Slots(1), kMaxCommentSlotBytes));
    EXPECT_EQ(appended.size(), kMaxSlotsPerList);

    // Slot data is bounded by its kind's largest form: a receipt's filler
    // (64 bytes), a comment's sealed slot (284).
    struct Sized {
        std::size_t bytes, max;
        bool taken;
    };
    // Each kind is tried at its largest size and one byte above it: 64 and 65 for receipts, 284
    // and 285 for comments.
    for (const auto& c : {Sized{64, kMaxReceiptSlotBytes, true}, Sized{65, kMaxReceiptSlotBytes, false},
                          Sized{284, kMaxCommentSlotBytes, true}, Sized{285, kMaxCommentSlotBytes, false}}) {
        Slots written{{1}};
        // Slot 0 exists, so no gap arises and the filler size of 0 plays no part. A refused write
        // leaves the old one-byte slot in place.
        EXPECT_EQ(write_slot(written, 0, std::vector<std::uint8_t>(c.bytes, 3), 0, c.max), c.taken) << c.bytes;
        EXPECT_EQ(written[0].size(), c.taken ? c.bytes : 1u) << c.bytes;
        Slots grown{{1}};
        // The first appended slot is small enough by itself. When the second is too large neither
        // goes in, so the list holds 1 slot instead of 3.
        EXPECT_EQ(append_slots(grown, Slots{{2}, std::vector<std::uint8_t>(c.bytes, 3)}, c.max), c.taken) << c.bytes;
        EXPECT_EQ(grown.size(), c.taken ? 3u : 1u) << c.bytes;
    }
}

class PushEngagementTest : public PushTest {
protected:
    // Runs the handler to its end, so the database can be inspected right after. These tests look
    // at what was stored and ignore the returned connections.
    std::vector<transport::Connection> apply(PushNode& n, const protocol::BlobHeaderDiffPayload& diff,
                                             const NodeId& sender) {
        return run(handle_blob_header_diff(n.manager, diff, sender));
    }
    // Parses the stored JSON afresh at each call, so a header fetched before a diff does not show
    // its effect. Empty when the post has no header row.
    std::optional<types::BlobHeader> header(PushNode& n, const types::PostId& id) {
        return with_db(n, [&](storage::Storage& db) -> std::optional<types::BlobHeader> {
            auto stored = db.get_blob_header(id);
            if (!stored) return std::nullopt;
            return json::read<types::BlobHeader>(stored->first);
        });
    }
    void store_header(PushNode& n, const types::BlobHeader& h) {
        with_db(n, [&](storage::Storage& db) {
            // The time goes in twice, inside the JSON and as the row's own value; the clamping
            // test reads back both.
            db.store_blob_header(h.post_id, h.author, json::write(h), h.updated_at);
            return 0;
        });
    }
};

TEST_F(PushEngagementTest, ADiffWaitsForTheDatabaseWithoutTheManagersLock) {
    // Every database connection busy: the diff waits for one while other
    // cases and the actor can still take the manager.
    auto& us = add_node();
    const NodeId author = some_id(3), sender = some_id(9);
    const protocol::BlobHeaderDiffPayload diff{kPost, author, {}, 5555};
    // Holds every guard the pool will give out, until try_get returns nothing. The handler must
    // then wait for a connection.
    std::vector<storage::StorageGuard> busy;
    while (auto guard = us.pool->try_get()) busy.push_back(std::move(*guard));
    bool done = false;
    // Spawned instead of run through apply(), which would not return while the guards are held.
    // The callback also sets `done` on an exception, so the header check at the end is what proves
    // success.
    asio::co_spawn(io, handle_blob_header_diff(us.manager, diff, sender), [&](std::exception_ptr, auto) { done = true; });
    // Gives the handler time to get as far as its wait. Without this the lock check could pass
    // merely because nothing had started.
    drive_for(100ms);
    EXPECT_FALSE(done);
    EXPECT_FALSE(us.manager->is_locked());
    // Destroying the guards hands the connections back, and the waiting diff can go on.
    busy.clear();
    ASSERT_TRUE(drive_until([&] { return done; }));
    EXPECT_TRUE(header(us, kPost).has_value());
}

TEST_F(PushEngagementTest, SlotWritesPadTheStoredHeaderAndTheRebuildStampsTheDiffsTime) {
    auto& us = add_node();
    const NodeId author = some_id(3);
    auto h = types::new_blob_header(kPost, author, 10);
    // One slot is stored, so the write to index 3 below has to fill slots 1 and 2 before it adds
    // its own.
    h.comment_slots = {std::vector<std::uint8_t>(256, 1)};
    store_header(us, h);

    protocol::BlobHeaderDiffPayload diff{kPost, author, {}, 5555};
    diff.ops.push_back(op(Op::WriteCommentSlot{kPost, 3, {4, 4}}));
    diff.ops.push_back(op(Op::WriteReceiptSlot{kPost, 4'000'000'000u, {1}}));  // past the bound: skipped
    diff.ops.push_back(op(Op::WriteCommentSlot{kOtherPost, 0, {1}}));          // no header there: nothing
    apply(us, diff, some_id(9));

    auto got = header(us, kPost);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->comment_slots.size(), 4u);
    EXPECT_EQ(got->comment_slots[2], std::vector<std::uint8_t>(256, 0));
    EXPECT_EQ(got->comment_slots[3], (std::vector<std::uint8_t>{4, 4}));
    EXPECT_TRUE(got->receipt_slots.empty());
    // The diff's time replaces the stored 10, although two of its three operations had no effect.
    EXPECT_EQ(got->updated_at, 5555u);
    EXPECT_FALSE(header(us, kOtherPost).has_value());
}

TEST_F(PushEngagementTest, TheRebuildUsesStoredRowsAndChecksAgainstThePolicyBeforeTheDiff) {
    auto& us = add_node();
    const Keys author = keys_of(3), alice = keys_of(1);
    types::Post post;
    post.author = author.id;
    post.content = "p";
    // The id is derived from the post's content, so the post must be complete before this line,
    // and the comment and reaction have to be signed for this id instead of kPost.
    const auto post_id = content::compute_post_id(post);
    with_db(us, [&](storage::Storage& db) {
        db.store_post_with_visibility(post_id, post, types::PostVisibility{});
        return 0;
    });
    types::CommentPolicy closed;
    // Only comments are closed; the reaction in the same diff would pass under either policy.
    closed.allow_comments = types::CommentPermission::None;
    protocol::BlobHeaderDiffPayload diff{post_id, author.id, {}, 7000};
    // The policy change stands first on purpose. If each operation were checked against the result
    // of the one before, the comment after it would be refused; it is checked against the policy
    // in force when the diff arrived.
    diff.ops.push_back(op(Op::SetPolicy{closed}));
    diff.ops.push_back(op(Op::AddComment{comment(alice, post_id)}));
    diff.ops.push_back(op(Op::AddReaction{reaction(alice, post_id)}));
    apply(us, diff, author.id);

    auto got = header(us, post_id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->policy, closed);
    ASSERT_EQ(got->comments.size(), 1u);  // the policy before the diff let it in
    EXPECT_EQ(got->reactions.size(), 1u);
    EXPECT_EQ(got->author, author.id);

    // Now closed: a later comment is refused. A peer naming itself the author
    // of a post stored under another key gets no author rights.
    protocol::BlobHeaderDiffPayload later{post_id, alice.id, {}, 8000};
    later.ops.push_back(op(Op::AddComment{comment(alice, post_id, "second")}));
    later.ops.push_back(op(Op::SetPolicy{types::CommentPolicy{}}));
    later.ops.push_back(op(Op::RemoveReaction{alice.id, "+1", post_id}));  // her own: allowed
    apply(us, later, alice.id);
    got = header(us, post_id);
    EXPECT_EQ(got->comments.size(), 1u);
    EXPECT_EQ(got->policy, closed);
    // Removing a reaction keeps its row and marks it with deleted_at, so the count remains 1.
    ASSERT_EQ(got->reactions.size(), 1u);
    EXPECT_TRUE(got->reactions[0].deleted_at.has_value());
    // The header takes the later diff's time even though two of its three operations were refused.
    EXPECT_EQ(got->updated_at, 8000u);
}

TEST_F(PushEngagementTest, ADiffTimeFarAheadIsClampedAndOversizedSlotsAreRefused) {
    auto& us = add_node();
    const NodeId author = some_id(3);
    store_header(us, types::new_blob_header(kPost, author, 10));
    // Taken before the diff is applied; the exact comparisons below rely on the clock not moving
    // in between.
    const std::uint64_t now = clock->now_ms();
    // The largest 64-bit value: adding anything to it would wrap round to a small number. It must
    // be stored as ten minutes past now, which is now + 600,000 ms.
    protocol::BlobHeaderDiffPayload diff{kPost, author, {}, 18'446'744'073'709'551'615ull};
    // 20 MiB of receipt data against a limit of 64 bytes. The next operation is a single byte over
    // the comment limit, and the third is exactly at it.
    diff.ops.push_back(op(Op::WriteReceiptSlot{kPost, 0, std::vector<std::uint8_t>(20u << 20, 7)}));
    diff.ops.push_back(op(Op::AddCommentSlots{kPost, 1, {std::vector<std::uint8_t>(285, 7)}}));
    diff.ops.push_back(op(Op::WriteCommentSlot{kPost, 0, std::vector<std::uint8_t>(284, 7)}));
    apply(us, diff, some_id(9));
    auto got = header(us, kPost);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->updated_at, now + 600'000);
    EXPECT_TRUE(got->receipt_slots.empty());
    // The 285 byte slot was not appended, so the 284 byte one is the first and only slot. Had both
    // been taken in turn, the count would still be 1, but a refused write would show in the size.
    ASSERT_EQ(got->comment_slots.size(), 1u);
    EXPECT_EQ(got->comment_slots[0].size(), 284u);
    auto stored_at = with_db(us, [&](storage::Storage& db) { return db.get_blob_header(kPost)->second; });
    EXPECT_EQ(stored_at, now + 600'000);

    // A time within the ten minutes stands as sent.
    diff.timestamp_ms = now + 599'000;
    // The operations are dropped so that only the time is tested. It is earlier than the stored
    // now + 600,000 and still replaces it: the rebuild takes the diff's time, not the later of the
    // two.
    diff.ops.clear();
    apply(us, diff, some_id(9));
    EXPECT_EQ(header(us, kPost)->updated_at, now + 599'000);
}

TEST_F(PushEngagementTest, AnEmptyDiffForAPostNotHeldStillRecordsTheSenderAndBuildsAHeader) {
    auto& us = add_node();
    const NodeId sender = some_id(9), named_author = some_id(3);
    protocol::BlobHeaderDiffPayload diff{kPost, named_author, {}, 4242};
    // An operation that is refused must not stop the rest of the handling: the holder record and
    // the header are still written.
    diff.ops.push_back(Op{Op::Unknown{}});
    apply(us, diff, sender);
    auto holders = with_db(us, [&](storage::Storage& db) { return db.get_file_holders(kPost); });
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].peer, sender);
    auto got = header(us, kPost);
    ASSERT_TRUE(got);
    // With no stored post to name its author, the header takes the one the diff names, not the
    // sender. The policy likewise falls back to the default.
    EXPECT_EQ(got->author, named_author);
    EXPECT_EQ(got->updated_at, 4242u);
    EXPECT_EQ(got->policy, types::default_comment_policy());
}

}  // namespace
}  // namespace nimbrel::handlers::push_test
