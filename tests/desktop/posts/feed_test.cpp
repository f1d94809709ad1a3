// The listings and post deletion: page sizes and cursors (a time alone, and
// the time with the post id), special posts never listed, the feed holding
// followed and own authors only, and deletion's refusals and its effect on
// every listing.
#include <set>

#include <gtest/gtest.h>

#include "post_fixture.hpp"

namespace nimbrel::desktop::testing::posts {
namespace {

// Keeps the order of the listing, so comparing two results checks the sorting as well as the
// contents.
std::vector<std::string> ids_of(const Json& posts) {
    std::vector<std::string> out;
    for (const auto& p : posts) out.push_back(p["id"]);
    return out;
}

TEST(FeedPages, PageSizesAndTheirCursorValues) {
    CommandFixture f;
    const NodeId me = f.node()->default_posting_id;
    for (const char* command : {"get_feed_page", "get_all_posts_page"}) {
        const Json empty = f.ok(command, Json::object());
        // Comparing the dumped text pins the order of the keys too, and that both cursor fields
        // are present as null when there is nothing to page from.
        EXPECT_EQ(empty.dump(), R"({"posts":[],"hasMore":false,"oldestMs":null,"oldestId":null})");
        EXPECT_EQ(f.ok(command, {{"limit", 0}}).dump(), R"({"posts":[],"hasMore":false,"oldestMs":null,"oldestId":null})");
    }
    // Post i has the time 1000 + 10 * i, so the times run from 1000 to 1240. With 25 posts there
    // are five more than a page holds when no limit is given.
    std::vector<StoredPost> stored;  // newest last
    for (int i = 0; i < 25; ++i) stored.push_back(store_public(f, me, 1000 + i * 10, "p" + std::to_string(i)));
    for (const char* command : {"get_feed_page", "get_all_posts_page"}) {
        SCOPED_TRACE(command);
        const Json all20 = f.ok(command, Json::object());
        // Without a limit the page holds 20 posts, from stored[24] down to stored[5], whose time
        // 1050 becomes the cursor.
        ASSERT_EQ(all20["posts"].size(), 20u);
        EXPECT_EQ(all20["hasMore"], true);
        EXPECT_EQ(all20["posts"][0]["id"], hex(stored[24].id));
        EXPECT_EQ(all20["oldestMs"], stored[5].post.timestamp_ms);
        EXPECT_EQ(all20["oldestId"], hex(stored[5].id));

        const Json exact = f.ok(command, {{"limit", 25}});
        EXPECT_EQ(exact["posts"].size(), 25u);
        // The page is full here and yet nothing follows it, so a full page alone must not be taken
        // as a sign of more.
        EXPECT_EQ(exact["hasMore"], false);
        EXPECT_EQ(exact["oldestMs"], 1000);
        const Json one_less = f.ok(command, {{"limit", 24}});
        EXPECT_EQ(one_less["posts"].size(), 24u);
        EXPECT_EQ(one_less["hasMore"], true);
        EXPECT_EQ(one_less["oldestMs"], 1010);
        const Json zero = f.ok(command, {{"limit", 0}});
        EXPECT_EQ(zero["posts"].size(), 0u);
        // Posts exist, so there is more, but an empty page has no last post to take a cursor from
        // and a caller cannot page on from it.
        EXPECT_EQ(zero["hasMore"], true);
        EXPECT_EQ(zero["oldestMs"], nullptr);
        // The largest signed and the largest unsigned 64-bit values. Adding one to such a limit,
        // or turning it into a signed number, could overflow or go negative; the answer must
        // simply be the whole list.
        for (const std::uint64_t huge : {std::uint64_t{9223372036854775807ULL}, std::uint64_t{18446744073709551615ULL}}) {
            const Json all = f.ok(command, {{"limit", huge}});
            EXPECT_EQ(all["posts"].size(), 25u);
            EXPECT_EQ(all["hasMore"], false);
        }
        // A cursor time equal to a post's leaves that post out.
        const Json below = f.ok(command, {{"beforeMs", 1100}, {"limit", 3}});
        // 1100 is the time of stored[10], so the page starts at stored[9], with the time 1090.
        EXPECT_EQ(ids_of(below["posts"]), (std::vector<std::string>{hex(stored[9].id), hex(stored[8].id), hex(stored[7].id)}));
        // The largest unsigned value as a cursor must lie above every post and not wrap round to a
        // negative time.
        EXPECT_EQ(f.ok(command, {{"beforeMs", 18446744073709551615ULL}, {"limit", 1}})["posts"][0]["id"], hex(stored[24].id));
        EXPECT_EQ(f.error(command, {{"beforeMs", 5}, {"beforeId", "zz"}}), "Invalid character 'z' at position 0");
        EXPECT_EQ(f.error(command, {{"limit", "20"}}).empty(), false);
    }
}

TEST(FeedPages, EqualTimesAcrossAPageBoundaryAreLostWithATimeAloneAndKeptWithTheId) {
    CommandFixture f;
    const NodeId me = f.node()->default_posting_id;
    std::set<std::string> all;
    // Seven equal times against pages of three put page boundaries inside the group. The pages
    // with the id hold 3, 3, 1 + 2 and 1 posts, ten in all.
    for (int i = 0; i < 7; ++i) all.insert(hex(store_public(f, me, 5000, "same").id));
    for (int i = 0; i < 3; ++i) all.insert(hex(store_public(f, me, 4000 + i, "older").id));
    for (const char* command : {"get_feed_page", "get_all_posts_page"}) {
        SCOPED_TRACE(command);
        // The time alone: the page after the first starts below 5000.
        const Json first = f.ok(command, {{"limit", 3}});
        ASSERT_EQ(first["oldestMs"], 5000);
        const Json next = f.ok(command, {{"limit", 3}, {"beforeMs", 5000}});
        // Three of the seven posts at 5000 were on the first page; the other four can no longer be
        // reached, as the time alone cannot tell them from those already shown.
        for (const auto& p : next["posts"]) EXPECT_LT(p["timestampMs"].get<std::uint64_t>(), 5000u);

        // With the id: every post exactly once, in (time, id) order.
        std::vector<std::string> seen;
        Json page = f.ok(command, {{"limit", 3}});
        // Four rounds are enough for ten posts. The bound ends the loop if a cursor fails to
        // advance, and the repeated ids then show in the size check.
        for (int guard = 0; guard < 10; ++guard) {
            for (const auto& id : ids_of(page["posts"])) seen.push_back(id);
            if (!page["hasMore"].get<bool>()) break;
            // Both halves of the cursor come from the same page and must be passed on together,
            // since the id only breaks ties at that time.
            page = f.ok(command, {{"limit", 3}, {"beforeMs", page["oldestMs"]}, {"beforeId", page["oldestId"]}});
        }
        // The size catches a post seen twice, which the set below would hide; the set catches one
        // that is missing or foreign.
        EXPECT_EQ(seen.size(), all.size());
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all);
    }
}

TEST(FeedListings, SpecialPostsAreNeverListedAndTheFeedHoldsFollowedAndOwnAuthors) {
    CommandFixture f;
    const NodeId me = f.node()->default_posting_id;
    const Author followed = make_author();
    const Author stranger = make_author();
    follow(f, followed.id);
    const auto own = store_public(f, me, 100, "own");
    const auto theirs = store_public(f, followed.id, 101, "followed");
    const auto strangers = store_public(f, stranger.id, 102, "stranger");
    const auto no_intent = store_public(f, followed.id, 103, "no intent", std::nullopt);
    // Each special kind is stored for a followed author and for this node, both of whom the feed
    // would list otherwise. Their time, 200, is later than the rest, so a leaked one would come
    // first.
    for (auto special : {intent_of(VisibilityIntent::Control{}), intent_of(VisibilityIntent::Profile{}),
                         intent_of(VisibilityIntent::Announcement{}), intent_of(VisibilityIntent::GroupKeyDistribute{})}) {
        store_public(f, followed.id, 200, "special", special);
        store_public(f, me, 200, "special", special);
    }
    const std::set<std::string> feed{hex(own.id), hex(theirs.id), hex(no_intent.id)};
    std::set<std::string> all = feed;
    all.insert(hex(strangers.id));
    // Drops the order, which is checked separately below through ids_of.
    auto as_set = [](const Json& posts) {
        std::set<std::string> out;
        for (const auto& p : posts) out.insert(p["id"].get<std::string>());
        return out;
    };
    EXPECT_EQ(as_set(f.ok("get_feed")), feed);
    EXPECT_EQ(as_set(f.ok("get_feed_page")["posts"]), feed);
    EXPECT_EQ(as_set(f.ok("get_all_posts")), all);
    EXPECT_EQ(as_set(f.ok("get_all_posts_page")["posts"]), all);
    // Newest first; the post without an intent is listed as "unknown".
    const Json listed = f.ok("get_all_posts");
    // Its time, 103, is the latest among the ordinary posts.
    EXPECT_EQ(listed[0]["id"], hex(no_intent.id));
    EXPECT_EQ(listed[0]["intentKind"], "unknown");
    EXPECT_EQ(ids_of(f.ok("get_all_posts_page")["posts"]), ids_of(listed));
    // The whole list and the page give the same records.
    EXPECT_EQ(f.ok("get_all_posts_page")["posts"], listed);
}

TEST(DeletePost, RefusalsAndNoListingAfterADeletion) {
    CommandFixture f;
    const NodeId me = f.node()->default_posting_id;
    const Author followed = make_author();
    follow(f, followed.id);
    // This post is stored here, so its refusal below is about who wrote it and not about a missing
    // post.
    const auto theirs = store_public(f, followed.id, 100, "theirs");
    const Json created = f.ok("create_post", {{"content", "mine"}});
    const std::string mine = created["id"];
    struct Case {
        std::string id;
        std::string error;
    };
    // The last three ids are malformed in one way each: 62 digits are even but only 31 bytes, 63
    // are odd, and the "g" stands in a string of the right 64 characters.
    const std::vector<Case> cases{
        {hex(random_id()), "post not found"},
        {hex(theirs.id), "cannot delete: not authored by a persona on this device"},
        {std::string(62, 'a'), "expected 32 bytes, got 31"},
        {std::string(63, 'a'), "Odd number of digits"},
        {"g" + std::string(63, 'a'), "Invalid character 'g' at position 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(f.error("delete_post", {{"postIdHex", c.id}}), c.error) << c.id;
    std::string upper = mine;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A successful deletion answers null, and the uppercase id must find the same post.
    EXPECT_EQ(f.ok("delete_post", {{"postIdHex", upper}}), nullptr);
    // These two answer with a bare array, while the page commands below wrap theirs in an object
    // under "posts", hence the two loops.
    for (const char* command : {"get_feed", "get_all_posts"}) {
        for (const auto& p : f.ok(command)) EXPECT_NE(p["id"], mine) << command;
    }
    for (const char* command : {"get_feed_page", "get_all_posts_page"}) {
        const Json page = f.ok(command);
        for (const auto& p : page["posts"]) EXPECT_NE(p["id"], mine) << command;
    }
    // A second deletion gets the same answer as an id that was never stored.
    EXPECT_EQ(f.error("delete_post", {{"postIdHex", mine}}), "post not found");
    (void)me;
}

}  // namespace
}  // namespace nimbrel::desktop::testing::posts
