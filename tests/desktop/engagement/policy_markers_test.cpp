// The comment policy commands (words in, words out, the SetPolicy diff) and
// the conversation read markers.
#include <thread>

#include "engagement/engagement_fixture.hpp"

namespace nimbrel::desktop::testing {
namespace {

using namespace std::chrono_literals;
using types::CommentPermission;
using types::ReactPermission;

// Checks the comment policy commands and the read markers against what storage holds. Each policy
// case builds one expected CommentPolicy and compares it with the stored policy and with the
// policy in the diff the holder received; the words read out are checked beside them. The marker
// tests have no fixed time to expect, so they bracket the stored value between two readings of the
// node's clock. Old policies and markers are planted through with_db, so that a command has
// something to replace.
class PolicyCommands : public EngagementTest {};

TEST_F(PolicyCommands, WordsInMapToAWholeNewPolicyAndWordsOutReadBack) {
    // The words out have their own columns because they can differ from the words in:
    // "followers_only" goes in and "followersonly" comes out.
    struct Case {
        const char* comments;
        const char* reacts;
        CommentPermission want_comments;
        ReactPermission want_reacts;
        const char* out_comments;
        const char* out_reacts;
    };
    // Words match exactly, and an unknown one falls back to public or both without an error. So
    // "followersonly", the spelling read out, gives public when passed in, and "Private" with a
    // capital gives both.
    const Case cases[] = {
        {"none", "none", CommentPermission::None, ReactPermission::None, "none", "none"},
        {"followers_only", "private", CommentPermission::FollowersOnly, ReactPermission::Private, "followersonly",
         "private"},
        {"audience_only", "public", CommentPermission::FollowersOnly, ReactPermission::Public, "followersonly",
         "public"},
        {"public", "both", CommentPermission::Public, ReactPermission::Both, "public", "both"},
        {"followersonly", "Private", CommentPermission::Public, ReactPermission::Both, "public", "both"},
        {"None", "", CommentPermission::Public, ReactPermission::Both, "public", "both"},
        {"", "anything", CommentPermission::Public, ReactPermission::Both, "public", "both"},
    };
    const NodeId someone = transport::SecretKey::generate().public_key();
    std::size_t sent = 0;
    // The words go into the post's text so that each case gets its own post id, even when two
    // posts are made in the same millisecond.
    for (const auto& c : cases) {
        // Another identity's post: set all the same, with a blocklist that the new policy empties.
        const PostId post = public_post(someone, std::string("post ") + c.comments + c.reacts);
        // The old policy differs from the default in moderation and blocklist, so a command that
        // changed just the two permissions would fail the comparison below.
        with_db([&](storage::Storage& db) {
            types::CommentPolicy old;
            old.moderation = types::ModerationMode::FollowersOnly;
            old.blocklist = {someone};
            db.set_comment_policy(post, old);
        });
        hold(post);
        EXPECT_TRUE(f.ok("set_comment_policy",
                         {{"postId", hex(post)}, {"allowComments", c.comments}, {"allowReacts", c.reacts}})
                        .is_null());
        // Moderation and blocklist keep their defaults, which read out as "authorblocklist" and an
        // empty list.
        types::CommentPolicy want;
        want.allow_comments = c.want_comments;
        want.allow_reacts = c.want_reacts;
        EXPECT_EQ(with_db([&](storage::Storage& db) { return db.get_comment_policy(post); }), want) << c.comments;
        EXPECT_EQ(f.ok("get_comment_policy", {{"postId", hex(post)}}),
                  Json::parse(std::string(R"({"allowComments":")") + c.out_comments + R"(","allowReacts":")" +
                              c.out_reacts + R"(","moderation":"authorblocklist","blocklist":[]})"))
            << c.comments;

        // The holder keeps the diffs of earlier cases, so the count passed in rises by one each
        // time: 0 for the first case, 1 for the second.
        const auto diff = one_diff(sent++);
        EXPECT_EQ(diff.post_id, post);
        // The diff names the default persona even though `someone` wrote the post.
        EXPECT_EQ(diff.author, node().default_posting_id);
        ASSERT_EQ(diff.ops.size(), 1u);
        const auto* set = std::get_if<Op::Box<Op::SetPolicy>>(&diff.ops[0].value);
        // Must stop the test here, since the next line dereferences the pointer.
        ASSERT_NE(set, nullptr);
        EXPECT_EQ((*set)->policy, want);
    }
}

TEST_F(PolicyCommands, AStoredBlocklistReadsOutAndAMissingPolicyIsNull) {
    const PostId post = public_post(node().default_posting_id, "p");
    EXPECT_TRUE(f.ok("get_comment_policy", {{"postId", hex(post)}}).is_null());
    const NodeId blocked = transport::SecretKey::generate().public_key();
    // Planted directly because set_comment_policy takes no blocklist. The permissions are left
    // alone and read out as "public" and "both".
    with_db([&](storage::Storage& db) {
        types::CommentPolicy p;
        p.moderation = types::ModerationMode::FollowersOnly;
        p.blocklist = {blocked};
        db.set_comment_policy(post, p);
    });
    EXPECT_EQ(f.ok("get_comment_policy", {{"postId", hex(post)}}),
              Json::parse(R"({"allowComments":"public","allowReacts":"both","moderation":"followersonly",)"
                          R"("blocklist":[")" + hex(blocked) + R"("]})"));
    EXPECT_EQ(f.error("get_comment_policy", {{"postId", "zz"}}), "invalid hex: Invalid character 'z' at position 0");

    // An unreachable holder must not make the command fail. The live holder is added after this
    // call, so it should end the test with no diffs.
    hold_dead(post);
    EXPECT_TRUE(f.ok("set_comment_policy", {{"postId", hex(post)}, {"allowComments", "none"}, {"allowReacts", "x"}})
                    .is_null());
    hold(post);
    refuse_writes("comment_policies");
    EXPECT_EQ(f.error("set_comment_policy", {{"postId", hex(post)}, {"allowComments", "none"}, {"allowReacts", "none"}}),
              "refused");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(diffs().empty());
}

class ReadMarkers : public EngagementTest {};

TEST_F(ReadMarkers, AMarkIsTheMomentOfTheCallAndReplacesWhatWasStored) {
    const NodeId a = transport::SecretKey::generate().public_key();
    const NodeId b = transport::SecretKey::generate().public_key();
    // With no marker stored the answer is 0, not null.
    EXPECT_EQ(f.ok("get_last_read_message", {{"partnerIdHex", hex(a)}}), 0);

    // A second partner's marker, which must still be 77 after `a` is marked.
    with_db([&](storage::Storage& db) { db.set_last_read_message(b, 77); });
    const std::uint64_t start = node().clock->now_ms();
    // Upper-case hex must name the same partner: the marker is written with it and read back with
    // the lower-case form.
    std::string upper = hex(a);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(f.ok("mark_conversation_read", {{"partnerId", upper}}).is_null());
    const std::uint64_t marked = f.ok("get_last_read_message", {{"partnerIdHex", hex(a)}});
    EXPECT_GE(marked, start);
    EXPECT_LE(marked, node().clock->now_ms());
    EXPECT_EQ(f.ok("get_last_read_message", {{"partnerIdHex", hex(b)}}), 77);

    // A marker far ahead is moved back to now.
    with_db([&](storage::Storage& db) { db.set_last_read_message(b, ~std::uint64_t{0} >> 1); });
    // The planted marker is 2^63 - 1, so keeping the later of the two times would leave it in
    // place and fail the check.
    f.ok("mark_conversation_read", {{"partnerId", hex(b)}});
    EXPECT_LE(f.ok("get_last_read_message", {{"partnerIdHex", hex(b)}}).get<std::uint64_t>(), node().clock->now_ms());

    // 62 digits are valid hex but make 31 bytes, so the length check answers. The three digits
    // below fail earlier, in decoding.
    EXPECT_EQ(f.error("get_last_read_message", {{"partnerIdHex", std::string(62, 'a')}}), "expected 32 bytes, got 31");
    EXPECT_EQ(f.error("mark_conversation_read", {{"partnerId", "abc"}}), "Odd number of digits");
    // The two commands name their argument differently: marking takes partnerId, reading takes
    // partnerIdHex, and the wrong name makes the call fail.
    EXPECT_FALSE(f.call("mark_conversation_read", {{"partnerIdHex", hex(a)}}).ok);
}

}  // namespace
}  // namespace nimbrel::desktop::testing
