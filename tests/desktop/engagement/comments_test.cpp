// The comment commands through the dispatcher: what is stored, what the
// holder of the post receives, and the merged thread.
#include <thread>

#include "engagement/engagement_fixture.hpp"
#include "nimbrel/crypto/record_signatures.hpp"

namespace nimbrel::desktop::testing {
namespace {

using namespace std::chrono_literals;

// Runs the comment commands through the dispatcher and checks each result in up to three places:
// the JSON answer, the stored rows and the diffs that reached the holder. A test records the
// holder with hold before the command whose diff it wants, then passes one_diff the number of
// diffs already received. Rows that need another author, a chosen time or a ready-made withdrawal
// are planted straight into storage through with_db. The helpers below wrap the commands, read
// rows with their withdrawn entries and pull the comment out of a diff.
class CommentCommands : public EngagementTest {
protected:
    Json comment(const PostId& post, const std::string& text) {
        return f.ok("comment_on_post", {{"postId", hex(post)}, {"content", text}});
    }
    Json comments(const PostId& post) { return f.ok("get_comments", {{"postId", hex(post)}}); }
    Json thread(const PostId& post) { return f.ok("get_comment_thread", {{"postId", hex(post)}}); }
    // Reads storage directly because get_comments leaves withdrawn comments out, and some tests
    // must see that such a row is still there.
    std::vector<types::InlineComment> rows(const PostId& post) {
        return with_db([&](storage::Storage& db) { return db.get_comments_with_tombstones(post); });
    }
    // A diff with another number of ops, or another kind of op, gives an empty comment, so the
    // caller's field checks fail instead of reading a bad pointer. The result refers into `diff`;
    // the callers copy it before they assign the next diff.
    static const types::InlineComment& added(const protocol::BlobHeaderDiffPayload& diff) {
        static const types::InlineComment none;
        if (diff.ops.size() != 1) return none;
        const auto* add = std::get_if<Op::Box<Op::AddComment>>(&diff.ops[0].value);
        return add ? (*add)->comment : none;
    }
    // The time of withdrawal is not among the values checked, so a withdrawn comment still
    // verifies with the signature it had before.
    static bool signed_ok(const types::InlineComment& c) {
        return crypto::verify_comment_signature(c.author, c.post_id, c.content, c.timestamp_ms, c.signature,
                                                std::nullopt);
    }
};

TEST_F(CommentCommands, NewEditedAndWithdrawnCommentsTravelAsSignedAddComments) {
    const PostId post = public_post(node().default_posting_id, "hello");
    hold(post);
    // The outer spaces must survive: answer, diff and signature all carry the text untrimmed.
    const Json made = comment(post, "  first words ");
    EXPECT_EQ(made["author"], hex(node().default_posting_id));
    EXPECT_EQ(made["postId"], hex(post));
    EXPECT_EQ(made["content"], "  first words ");
    EXPECT_TRUE(made["authorName"].is_null());
    const std::uint64_t at = made["timestampMs"];

    auto diff = one_diff();
    EXPECT_EQ(diff.post_id, post);
    EXPECT_EQ(diff.author, node().default_posting_id);
    EXPECT_EQ(diff.timestamp_ms, at);
    ASSERT_EQ(diff.ops.size(), 1u);
    auto c = added(diff);
    EXPECT_EQ(c.author, node().default_posting_id);
    EXPECT_EQ(c.post_id, post);
    EXPECT_EQ(c.content, "  first words ");
    EXPECT_EQ(c.timestamp_ms, at);
    EXPECT_FALSE(c.deleted_at);
    EXPECT_FALSE(c.ref_post_id);
    EXPECT_TRUE(signed_ok(c));

    // An edit: the text signed again at the comment's own time, here and in the diff.
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(f.ok("edit_comment", {{"postId", hex(post)}, {"timestampMs", at}, {"newContent", "better"}}).is_null());
    diff = one_diff(1);
    // The pause before the edit moves the clock past `at`. The diff has the time of the edit,
    // while the comment inside keeps its own time, by which later commands find it.
    EXPECT_GT(diff.timestamp_ms, at);
    c = added(diff);
    EXPECT_EQ(c.content, "better");
    EXPECT_EQ(c.timestamp_ms, at);
    EXPECT_FALSE(c.deleted_at);
    EXPECT_TRUE(signed_ok(c));
    const Json listed = comments(post);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["content"], "better");
    EXPECT_EQ(listed[0]["timestampMs"], at);
    // The stored row must carry the new signature too, not just the copy that was sent.
    EXPECT_TRUE(signed_ok(rows(post).at(0)));

    // A withdrawal: the stored comment with its signature and the time of withdrawal.
    EXPECT_TRUE(f.ok("delete_comment", {{"postId", hex(post)}, {"timestampMs", at}}).is_null());
    diff = one_diff(2);
    c = added(diff);
    EXPECT_EQ(c.content, "better");
    EXPECT_EQ(c.timestamp_ms, at);
    // One moment serves as both the time of withdrawal and the time of the diff.
    EXPECT_EQ(c.deleted_at, diff.timestamp_ms);
    EXPECT_TRUE(signed_ok(c));
    EXPECT_EQ(comments(post), Json::array());
    EXPECT_EQ(thread(post), Json::array());

    // A withdrawn comment takes an edit and stays withdrawn.
    f.ok("edit_comment", {{"postId", hex(post)}, {"timestampMs", at}, {"newContent", "hidden"}});
    one_diff(3);
    const auto stored = rows(post);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, "hidden");
    EXPECT_TRUE(stored[0].deleted_at);
    EXPECT_EQ(comments(post), Json::array());
}

TEST_F(CommentCommands, EditsAndWithdrawalsReachOnlyTheDefaultPersonasOwnComments) {
    const PostId post = public_post(node().default_posting_id, "hello");
    hold(post);
    const std::uint64_t at = comment(post, "mine")["timestampMs"];
    // Waits for the first comment's diff to arrive, so that the later count of one means nothing
    // was added.
    one_diff();
    // Another author's comment at the same time, and no comment at all at another.
    const NodeId other = transport::SecretKey::generate().public_key();
    // Same post and same time but a different author: the two rows must stay apart, so time alone
    // does not identify a comment.
    with_db([&](storage::Storage& db) {
        types::InlineComment c;
        c.author = other;
        c.post_id = post;
        c.content = "theirs";
        c.timestamp_ms = at;
        db.store_comment(c);
    });
    // The default persona has no comment at either time. Both commands still answer null, as on
    // success, and change and send nothing.
    for (std::uint64_t ts : {at + 1, std::uint64_t{0}}) {
        EXPECT_TRUE(
            f.ok("edit_comment", {{"postId", hex(post)}, {"timestampMs", ts}, {"newContent", "x"}}).is_null());
        EXPECT_TRUE(f.ok("delete_comment", {{"postId", hex(post)}, {"timestampMs", ts}}).is_null());
    }
    const Json listed = comments(post);
    ASSERT_EQ(listed.size(), 2u);  // two authors, one time
    for (const auto& c : listed) EXPECT_EQ(c["timestampMs"], at);
    std::this_thread::sleep_for(200ms);
    // A diff that should not exist can't be waited for, so the test gives a stray one 200 ms to
    // arrive before it counts.
    EXPECT_EQ(diffs().size(), 1u);

    // Neither -1 nor 1.5 is an unsigned whole number, so the call itself fails, unlike a valid
    // time that matches nothing.
    EXPECT_FALSE(f.call("edit_comment", {{"postId", hex(post)}, {"timestampMs", -1}, {"newContent", "x"}}).ok);
    EXPECT_FALSE(f.call("delete_comment", {{"postId", hex(post)}, {"timestampMs", 1.5}}).ok);

    // A post never seen: stored and returned, nothing sent; an empty text is a comment too.
    PostId unknown{};
    unknown[0] = 9;
    EXPECT_EQ(comment(unknown, "")["content"], "");
    EXPECT_EQ(comments(unknown).size(), 1u);
    EXPECT_EQ(diffs().size(), 1u);
}

TEST_F(CommentCommands, TheThreadMergesOneLevelOfChildrenAndNeverRevivesAWithdrawal) {
    const NodeId x = transport::SecretKey::generate().public_key();
    const NodeId y = transport::SecretKey::generate().public_key();
    const NodeId z = transport::SecretKey::generate().public_key();
    const PostId parent = public_post(node().default_posting_id, "parent");
    // The signature is filler. The thread is expected to list these comments all the same, so this
    // test does not depend on valid signatures.
    auto make = [&](const NodeId& author, std::uint64_t ts, std::string text) {
        types::InlineComment c;
        c.author = author;
        c.post_id = parent;
        c.content = std::move(text);
        c.timestamp_ms = ts;
        c.signature = std::vector<std::uint8_t>(64, 1);
        return c;
    };
    // Child one holds a live copy with the same author and time, 20, which must not bring this
    // comment back.
    auto withdrawn = make(x, 20, "taken back");
    withdrawn.deleted_at = 25;
    with_db([&](storage::Storage& db) {
        db.store_comment(make(x, 10, "own"));
        db.store_comment(make(y, 30, "own later"));
        db.store_comment(withdrawn);
    });
    // The reverse case: the withdrawal is known just from the child's list, and the comment must
    // stay out of the thread.
    auto gone = make(z, 5, "withdrawn in the child");
    gone.deleted_at = 6;
    // A child post's content is a JSON list of comments. The copy of x at 10 has a different text
    // to show that the parent's own row wins, and y at 20 shares its time with x's withdrawn
    // comment but not its author, so it stays.
    const std::vector<types::InlineComment> first{make(x, 10, "copy of own"), make(x, 20, "taken back"),
                                                  make(y, 20, "from a child"), gone};
    // Repeats y at 20, which must appear once, and adds z at 30 to tie with the parent's "own
    // later".
    const std::vector<types::InlineComment> second{make(y, 20, "from a child"), make(z, 30, "same time as own")};
    const std::vector<types::InlineComment> grand{make(z, 1, "grandchild")};
    const PostId child1 = public_post(z, json::write(first));
    const PostId child2 = public_post(z, json::write(second));
    const PostId child3 = public_post(z, "not a comment list");
    const PostId grandchild = public_post(z, json::write(grand));
    PostId missing{};
    missing[0] = 3;
    with_db([&](storage::Storage& db) {
        // The child comes first in each pair. child3 does not parse as a list and `missing` has no
        // stored post; both must be passed over without failing the command.
        for (const auto& c : {child1, child2, child3, missing}) db.store_thread_meta({c, parent});
        db.store_thread_meta({grandchild, child1});
    });

    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& c : thread(parent)) got.emplace_back(c["content"], c["timestampMs"]);
    // Ordered by time, with the parent's own row first on a tie at 30. Left out are x at 20 and z
    // at 5 as withdrawn, the second copies of x at 10 and y at 20, and the grandchild's comment at
    // 1, which is two levels down.
    const std::vector<std::pair<std::string, std::uint64_t>> expected{
        {"own", 10}, {"from a child", 20}, {"own later", 30}, {"same time as own", 30}};
    EXPECT_EQ(got, expected);
    // get_comments counts just the parent's own live rows, x at 10 and y at 30.
    EXPECT_EQ(comments(parent).size(), 2u);
    EXPECT_EQ(thread(child3), Json::array());
}

TEST_F(CommentCommands, FailuresSendNothingAndAnUnreachableHolderIsNoFailure) {
    const PostId post = public_post(node().default_posting_id, "hello");
    // One digit fails while the hex is decoded; "00" below decodes to a single byte and fails the
    // length check instead.
    EXPECT_EQ(f.error("comment_on_post", {{"postId", "0"}, {"content", "x"}}), "invalid hex: Odd number of digits");
    EXPECT_EQ(f.error("get_comment_thread", {{"postId", "00"}}), "post_id must be 32 bytes");
    hold_dead(post);
    const std::uint64_t at = comment(post, "through")["timestampMs"];
    f.ok("edit_comment", {{"postId", hex(post)}, {"timestampMs", at}, {"newContent", "again"}});
    // A live holder is recorded only now, after the two commands that succeeded, so any diff it
    // gets would come from a refused command.
    hold(post);
    refuse_writes("comments");
    EXPECT_EQ(f.error("comment_on_post", {{"postId", hex(post)}, {"content", "x"}}), "refused");
    EXPECT_EQ(f.error("edit_comment", {{"postId", hex(post)}, {"timestampMs", at}, {"newContent", "y"}}), "refused");
    // The trigger covers inserts and updates but not deletes, so this refusal also shows that a
    // withdrawal writes to the row rather than removing it.
    EXPECT_EQ(f.error("delete_comment", {{"postId", hex(post)}, {"timestampMs", at}}), "refused");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(diffs().empty());
}

}  // namespace
}  // namespace nimbrel::desktop::testing
