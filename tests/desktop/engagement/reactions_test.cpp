// The reaction commands through the dispatcher, with a loopback holder of
// the post that records the diffs it gets.
#include <thread>

#include "engagement/engagement_fixture.hpp"
#include "nimbrel/crypto/record_signatures.hpp"

namespace nimbrel::desktop::testing {
namespace {

using namespace std::chrono_literals;

// Runs the commands that add, take back, list and count reactions, and checks their effect in the
// JSON answer, the stored rows and the diffs that reach the holder. A test makes a post, calls
// hold() so that diffs have somewhere to go, and then reacts. The number given to one_diff() is
// how many diffs came before, so it has to be kept in step with the calls that send. Times are in
// milliseconds, and where two must differ the test sleeps between the calls.
class ReactionCommands : public EngagementTest {
protected:
    Json react(const PostId& post, const std::string& emoji, bool is_private = false) {
        return f.ok("react_to_post", {{"postId", hex(post)}, {"emoji", emoji}, {"private", is_private}});
    }
    Json counts(const PostId& post) { return f.ok("get_reaction_counts", {{"postId", hex(post)}}); }
    // Reads storage directly and keeps tombstones, so a reaction taken back still shows up as a
    // row here, while counts() leaves it out.
    std::vector<types::Reaction> rows(const PostId& post) {
        return with_db([&](storage::Storage& db) { return db.get_reactions_with_tombstones(post); });
    }
};

TEST_F(ReactionCommands, AReactionIsStoredThenSentAsOneSignedAddReaction) {
    const PostId post = public_post(node().default_posting_id, "hello");
    hold(post);
    const Json got = react(post, "👍");
    EXPECT_EQ(got["reactor"], hex(node().default_posting_id));
    // The node has two distinct ids; a reaction goes out under the posting id and must not show
    // the node id.
    EXPECT_NE(got["reactor"], hex(node().node_id));
    EXPECT_EQ(got["emoji"], "👍");
    EXPECT_EQ(got["postId"], hex(post));
    EXPECT_TRUE(got["encryptedPayload"].is_null());
    const std::uint64_t at = got["timestampMs"];

    const auto diff = one_diff();
    EXPECT_EQ(diff.post_id, post);
    EXPECT_EQ(diff.author, node().default_posting_id);
    EXPECT_EQ(diff.timestamp_ms, at);
    ASSERT_EQ(diff.ops.size(), 1u);
    // The op's value is a variant of boxed ops. get_if gives null for another kind, hence the
    // assertion before the double dereference.
    const auto* add = std::get_if<Op::Box<Op::AddReaction>>(&diff.ops[0].value);
    ASSERT_NE(add, nullptr);
    const auto& r = (*add)->reaction;
    EXPECT_EQ(r.reactor, node().default_posting_id);
    EXPECT_EQ(r.emoji, "👍");
    EXPECT_EQ(r.post_id, post);
    EXPECT_EQ(r.timestamp_ms, at);
    EXPECT_FALSE(r.encrypted_payload);
    EXPECT_FALSE(r.deleted_at);
    // Verified with the time from the answer, so the reply, the sent reaction and its signature
    // must agree on one timestamp.
    EXPECT_TRUE(crypto::verify_reaction_signature(r.reactor, post, "👍", at, r.signature));

    EXPECT_EQ(counts(post), Json::parse(R"([{"emoji":"👍","count":1,"reactedByMe":true}])"));
}

TEST_F(ReactionCommands, ATakeBackTravelsAsASignedTombstoneThatANewReactionOutlives) {
    const PostId post = public_post(node().default_posting_id, "hello");
    hold(post);
    const std::uint64_t first = react(post, "+")["timestampMs"];
    one_diff();
    // Without the pause both calls could fall in the same millisecond, and the take-back would not
    // be strictly later.
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(f.ok("remove_reaction", {{"postId", hex(post)}, {"emoji", "+"}}).is_null());
    const auto diff = one_diff(1);
    ASSERT_EQ(diff.ops.size(), 1u);
    // A take-back has no op kind of its own: it is an AddReaction whose reaction has deleted_at
    // set.
    const auto* add = std::get_if<Op::Box<Op::AddReaction>>(&diff.ops[0].value);
    ASSERT_NE(add, nullptr);
    const auto& t = (*add)->reaction;
    EXPECT_EQ(t.reactor, node().default_posting_id);
    EXPECT_EQ(t.emoji, "+");
    EXPECT_GT(t.timestamp_ms, first);
    // An unset deleted_at would not equal the time, so this also proves that the reaction is
    // marked as deleted.
    EXPECT_EQ(t.deleted_at, t.timestamp_ms);
    EXPECT_EQ(diff.timestamp_ms, t.timestamp_ms);
    EXPECT_TRUE(crypto::verify_reaction_signature(t.reactor, post, "+", t.timestamp_ms, t.signature));
    EXPECT_EQ(counts(post), Json::array());
    EXPECT_EQ(f.ok("get_reactions", {{"postId", hex(post)}}), Json::array());

    // A reaction made later lives again and is counted once.
    std::this_thread::sleep_for(2ms);
    react(post, "+");
    EXPECT_EQ(counts(post), Json::parse(R"([{"emoji":"+","count":1,"reactedByMe":true}])"));
    // The later reaction takes over the tombstone's row, so one row is left and not two.
    EXPECT_EQ(rows(post).size(), 1u);
}

TEST_F(ReactionCommands, EdgeCasesOfTheLocalRows) {
    // A fresh random key, so the post's author is none of this node's own identities.
    const NodeId someone = transport::SecretKey::generate().public_key();
    const PostId post = public_post(someone, "theirs");
    hold(post);

    // The same emoji twice: one row, the later time.
    const std::uint64_t t1 = react(post, "x")["timestampMs"];
    std::this_thread::sleep_for(2ms);
    const std::uint64_t t2 = react(post, "x")["timestampMs"];
    EXPECT_GT(t2, t1);
    auto stored = rows(post);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].timestamp_ms, t2);

    // An empty emoji is an emoji like any other; another reactor's is not "mine".
    react(post, "");
    // Written straight to storage, so these two rows send no diff. Changing the emoji alone is
    // enough to make the second store a new row.
    with_db([&](storage::Storage& db) {
        types::Reaction r;
        r.reactor = someone;
        r.emoji = "x";
        r.post_id = post;
        r.timestamp_ms = 5;
        db.store_reaction(r);
        r.emoji = "y";
        db.store_reaction(r);
    });
    const Json c = counts(post);
    ASSERT_EQ(c.size(), 3u);
    // "x" is counted for this node and for someone, and the highest count comes first. The other
    // two tie at 1, so they are looked up at any position.
    EXPECT_EQ(c[0], Json::parse(R"({"emoji":"x","count":2,"reactedByMe":true})"));
    for (const auto& entry : {Json::parse(R"({"emoji":"","count":1,"reactedByMe":true})"),
                              Json::parse(R"({"emoji":"y","count":1,"reactedByMe":false})")}) {
        EXPECT_NE(std::find(c.begin(), c.end(), entry), c.end()) << entry.dump();
    }
    // The list has one entry per reactor and emoji: "x" and "" from this node, "x" and "y" from
    // someone.
    EXPECT_EQ(f.ok("get_reactions", {{"postId", hex(post)}}).size(), 4u);
    // "x" twice and "" once went through the command. The repeated "x" was sent again although it
    // only replaced a row.
    expect_diffs(3);

    // Taking back a reaction never made answers null and still sends its tombstone.
    EXPECT_TRUE(f.ok("remove_reaction", {{"postId", hex(post)}, {"emoji", "never"}}).is_null());
    one_diff(3);
    EXPECT_EQ(counts(post).size(), 3u);

    // A post this node never saw: a public reaction is stored and returned,
    // nothing is sent (no holders); a private one needs the post.
    PostId unknown{};
    unknown[0] = 7;
    EXPECT_EQ(react(unknown, "?")["postId"], hex(unknown));
    EXPECT_EQ(counts(unknown).size(), 1u);
    EXPECT_EQ(f.error("react_to_post", {{"postId", hex(unknown)}, {"emoji", "!"}, {"private", true}}),
              "post not found");
    // Just the "?" row: the refused private reaction left nothing behind.
    EXPECT_EQ(rows(unknown).size(), 1u);
    // Three reactions and the tombstone for "never"; neither attempt on the unknown post adds to
    // them.
    EXPECT_EQ(diffs().size(), 4u);

    // Lists of a post without reactions are empty.
    EXPECT_EQ(counts(public_post(someone, "quiet")), Json::array());
}

TEST_F(ReactionCommands, PrivateReactionsOpenForTheirAuthorOnly) {
    const auto persona = add_persona("second");
    const NodeId someone = transport::SecretKey::generate().public_key();
    struct Case {
        const char* name;
        PostId post;
        bool opens;
    };
    const Case cases[] = {
        {"the default persona's post", public_post(node().default_posting_id, "mine"), true},
        {"another persona's post", public_post(persona.node_id, "also mine"), true},
        {"someone else's post", public_post(someone, "theirs"), false},
    };
    for (const auto& c : cases) {
        const Json made = react(c.post, "👍", true);
        const std::uint64_t at = made["timestampMs"];
        ASSERT_TRUE(made["encryptedPayload"].is_string()) << c.name;
        const std::string sealed = made["encryptedPayload"];
        EXPECT_EQ(made["emoji"], "👍") << c.name;
        const Json listed = f.ok("get_reactions", {{"postId", hex(c.post)}});
        ASSERT_EQ(listed.size(), 1u) << c.name;
        // Compared as text, so the key order and the absence of spaces matter as much as the
        // values.
        const std::string opened = "{\"emoji\":\"👍\",\"reactor\":\"" + hex(node().default_posting_id) +
                                   "\",\"timestamp_ms\":" + std::to_string(at) + "}";
        EXPECT_EQ(listed[0]["encryptedPayload"], c.opens ? opened : sealed) << c.name;
        // The emoji is also kept outside the sealed payload, so counting works even where the
        // payload does not open.
        EXPECT_EQ(counts(c.post), Json::parse(R"([{"emoji":"👍","count":1,"reactedByMe":true}])")) << c.name;
    }
}

TEST_F(ReactionCommands, FailuresSendNothingAndAnUnreachableHolderIsNoFailure) {
    const PostId post = public_post(node().default_posting_id, "hello");
    EXPECT_EQ(f.error("react_to_post", {{"postId", "abc"}, {"emoji", "+"}, {"private", false}}),
              "invalid hex: Odd number of digits");
    // 62 digits are valid hex but decode to 31 bytes, one short of an id.
    EXPECT_EQ(f.error("get_reaction_counts", {{"postId", std::string(62, 'a')}}), "post_id must be 32 bytes");
    EXPECT_FALSE(f.call("react_to_post", {{"postId", hex(post)}, {"emoji", "+"}, {"private", "no"}}).ok);
    EXPECT_FALSE(f.call("react_to_post", {{"postId", hex(post)}, {"emoji", "+"}}).ok);
    EXPECT_TRUE(rows(post).empty());

    // With the holder unreachable, both commands still succeed: the local row decides the answer,
    // not the delivery.
    hold_dead(post);
    react(post, "+");
    EXPECT_TRUE(f.ok("remove_reaction", {{"postId", hex(post)}, {"emoji", "+"}}).is_null());

    // A reachable holder from here on, so a diff sent despite the refused store would be recorded.
    hold(post);
    refuse_writes("reactions");
    EXPECT_EQ(f.error("react_to_post", {{"postId", hex(post)}, {"emoji", "-"}, {"private", false}}), "refused");
    EXPECT_EQ(f.error("remove_reaction", {{"postId", hex(post)}, {"emoji", "+"}}), "refused");
    // Nothing signals that no diff will come, so a stray one gets time to arrive before the check.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(diffs().empty());
}

}  // namespace
}  // namespace nimbrel::desktop::testing
