// Feed and listing queries: followed authors only (and the recorded personas
// of followed nodes, each post once), special posts left out,
// pages that neither lose nor repeat posts of equal time, circle posts by exact
// name, manifest neighbours, engagement-check bands and replica counts.
#include <gtest/gtest.h>

#include <set>

#include "ids.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "temp_db.hpp"

using namespace nimbrel::storage;
using nimbrel::types::Attachment;
using nimbrel::types::Post;
using nimbrel::types::PostVisibility;
using nimbrel::types::VisibilityIntent;
using nimbrel::storage::testing::blob;
using nimbrel::storage::testing::node;
using nimbrel::storage::testing::post;
using nimbrel::storage::testing::TempDb;

namespace {

// Content is the same for each post, so tests tell posts apart by the id they are stored under and
// by author and time. The id is not computed from the post here; the caller picks it.
Post make_post(int author, std::uint64_t ts) {
    Post p;
    p.author = node(author);
    p.content = "p";
    p.timestamp_ms = ts;
    return p;
}

// Wraps one visibility alternative, such as Friends or Circle, so that a test can name it inline
// in the store call. It accepts whatever can be assigned to the intent's value.
template <class V>
VisibilityIntent intent(V v) {
    VisibilityIntent i;
    i.value = v;
    return i;
}

// Keeps the order of the list, so comparing the result with a vector checks the sorting as well as
// which posts are there.
std::vector<nimbrel::types::PostId> ids_of(const std::vector<PostListItem>& items) {
    std::vector<nimbrel::types::PostId> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// Writes the row directly and names only node_id, leaving the other columns of follows to their
// defaults.
void follow(Storage& s, int n) {
    s.db().prepare("INSERT INTO follows (node_id) VALUES (?1)").bind(1, node(n)).exec();
}

}  // namespace

TEST(Feed, OnlyFollowedAuthorsAndNoSpecialPosts) {
    TempDb t;
    auto s = t.open();
    follow(*s, 1);
    s->store_post(post(1), make_post(1, 10));                                                    // no intent
    s->store_post_with_intent(post(2), make_post(1, 20), {}, intent(VisibilityIntent::Friends{}));
    s->store_post_with_intent(post(3), make_post(1, 30), {}, intent(VisibilityIntent::Circle{"c"}));
    s->store_post_with_intent(post(4), make_post(1, 40), {}, intent(VisibilityIntent::Control{}));
    s->store_post_with_intent(post(5), make_post(1, 50), {}, intent(VisibilityIntent::Profile{}));
    s->store_post_with_intent(post(6), make_post(1, 60), {}, intent(VisibilityIntent::Announcement{}));
    s->store_post_with_intent(post(7), make_post(1, 70), {}, intent(VisibilityIntent::GroupKeyDistribute{}));
    s->store_post(post(8), make_post(2, 80));  // not followed

    // Friends and Circle posts belong in the feed beside the one without an intent; the Control,
    // Profile, Announcement and GroupKeyDistribute posts (4 to 7) do not. Newest first gives times
    // 30, 20, 10.
    const std::vector expected_feed{post(3), post(2), post(1)};
    EXPECT_EQ(ids_of(s->get_feed()), expected_feed);
    EXPECT_EQ(ids_of(s->get_feed_page(std::nullopt, 20)), expected_feed);
    // The general listing does not ask who is followed, so post 8 leads it at time 80, but it
    // drops the same four special posts. The listing with visibility below returns all eight.
    EXPECT_EQ(ids_of(s->list_posts_reverse_chron()), (std::vector{post(8), post(3), post(2), post(1)}));
    EXPECT_EQ(s->list_posts_with_visibility().size(), 8u);
    EXPECT_TRUE(s->get_feed_page(std::nullopt, 0).empty());
}

TEST(Feed, AFollowedNodesPersonaIsListedOnceAndOnlyWhileTheNodeIsFollowed) {
    TempDb t;
    auto s = t.open();
    // Nodes 2 and 5 are not followed themselves, so their posts can reach the feed only through
    // the persona records made next.
    for (int n : {1, 3, 4, 6}) follow(*s, n);
    record_followed_persona(s->db(), node(1), node(2));  // followed through its node
    // Author 3 now qualifies in two ways. A query that joined both sources without removing
    // duplicates would list each of its posts twice.
    record_followed_persona(s->db(), node(6), node(3));  // also followed itself
    record_followed_persona(s->db(), node(4), node(5));
    s->remove_follow(node(4));  // neither the node nor its persona any more
    for (int author = 1; author <= 6; ++author) {
        for (int i = 0; i < 3; ++i) {
            // The id combines author and step: author 6 at step 2 is post 62 at time 206. No two
            // posts share an id or a time, so the expected order is unambiguous.
            s->store_post(post(author * 10 + i), make_post(author, static_cast<std::uint64_t>(100 * i + author)));
        }
    }
    // Newest first: time 100 * i + author, for the authors 1, 2, 3 and 6.
    std::vector<nimbrel::types::PostId> expected;
    // The step weighs more than the author in the time, so it is the outer loop: 206, 203, 202,
    // 201, then 106 and so on, twelve posts in all.
    for (int i = 2; i >= 0; --i) {
        for (int author : {6, 3, 2, 1}) expected.push_back(post(author * 10 + i));
    }
    EXPECT_EQ(ids_of(s->get_feed()), expected);
    std::vector<nimbrel::types::PostId> paged;
    std::optional<FeedCursor> cursor;
    // Twelve posts in pages of five come as 5, 5 and 2, and the fourth read is empty and ends the
    // loop. The bound of ten keeps a cursor that fails to advance from looping forever.
    for (int pages = 0; pages < 10; ++pages) {
        auto page = s->get_feed_page(cursor, 5);
        if (page.empty()) break;
        for (const auto& item : page) paged.push_back(item.id);
        cursor = FeedCursor::after(page.back());
    }
    EXPECT_EQ(paged, expected);
}

TEST(Feed, PagesByCursorLoseAndRepeatNoPostOfEqualTime) {
    TempDb t;
    auto s = t.open();
    follow(*s, 1);
    // 7 posts at one time and 3 around it, pages of 3.
    std::set<nimbrel::types::PostId> all;
    // Posts 1 to 7 share time 500; for i = 7, 8 and 9 the formula gives 1100, 1200 and 1300.
    for (int i = 0; i < 10; ++i) {
        std::uint64_t ts = (i < 7) ? 500 : 400 + static_cast<std::uint64_t>(i) * 100;
        s->store_post(post(i + 1), make_post(1, ts));
        all.insert(post(i + 1));
    }
    // Both listers take a cursor and a limit, so one loop covers them. They must agree here
    // because the only author is followed and no post is special.
    for (auto lister : {&FeedQueries::get_feed_page, &FeedQueries::list_posts_page}) {
        std::vector<nimbrel::types::PostId> seen;
        std::optional<FeedCursor> cursor;
        std::uint64_t last_ts = UINT64_MAX;
        // The first page holds the three later posts, and the seven at time 500 then split into
        // pages of 3, 3 and 1. A cursor holding only the time would skip or repeat posts at those
        // page breaks.
        for (int pages = 0; pages < 10; ++pages) {
            auto page = (s.get()->*lister)(cursor, 3);
            if (page.empty()) break;
            for (const auto& item : page) {
                EXPECT_LE(item.post.timestamp_ms, last_ts);
                last_ts = item.post.timestamp_ms;
                seen.push_back(item.id);
            }
            cursor = FeedCursor::after(page.back());
        }
        // The count shows a repeated post and the set shows a lost one; neither check alone finds
        // both.
        EXPECT_EQ(seen.size(), 10u);
        EXPECT_EQ(std::set(seen.begin(), seen.end()), all);
        // The pages read in sequence are the whole list in its order.
        EXPECT_EQ(seen, ids_of(s->get_feed()));
        // SQLite takes a negative LIMIT as none; a page never does.
        EXPECT_TRUE((s.get()->*lister)(std::nullopt, -1).empty());
        // The same check with a cursor, since a page that continues from one must refuse a
        // negative limit as well.
        EXPECT_TRUE((s.get()->*lister)(FeedCursor{1000, nimbrel::types::PostId{}}, -5).empty());
    }
    EXPECT_TRUE(s->get_author_post_neighborhood(node(1), 500, -1).first.empty());
}

TEST(Feed, CircleSearchMatchesTheExactNameOnly) {
    TempDb t;
    auto s = t.open();
    // The names come in pairs that a loose match would confuse: case only, then "_" and "%", which
    // in an SQL LIKE pattern stand for one character and for any run of characters.
    s->store_post_with_intent(post(1), make_post(1, 1), {}, intent(VisibilityIntent::Circle{"Friends"}));
    s->store_post_with_intent(post(2), make_post(1, 2), {}, intent(VisibilityIntent::Circle{"friends"}));
    s->store_post_with_intent(post(3), make_post(1, 3), {}, intent(VisibilityIntent::Circle{"a_b"}));
    s->store_post_with_intent(post(4), make_post(1, 4), {}, intent(VisibilityIntent::Circle{"axb"}));
    s->store_post_with_intent(post(5), make_post(1, 5), {}, intent(VisibilityIntent::Circle{"100%"}));
    s->store_post_with_intent(post(6), make_post(1, 6), {}, intent(VisibilityIntent::Circle{"100% sure"}));
    // Same name as post 1 but by another author, so the search for node 1 must leave it out.
    s->store_post_with_intent(post(7), make_post(2, 7), {}, intent(VisibilityIntent::Circle{"Friends"}));
    s->store_post_with_intent(post(8), make_post(1, 8), {}, intent(VisibilityIntent::Circle{"say \"hi\""}));

    struct Case {
        const char* name;
        std::vector<nimbrel::types::PostId> expected;
    };
    // As a pattern "%" would match every circle, so its empty result shows that the name is
    // compared literally. The quoted name has to be found despite its double quotes.
    for (const auto& c : {Case{"Friends", {post(1)}}, Case{"friends", {post(2)}}, Case{"a_b", {post(3)}},
                          Case{"100%", {post(5)}}, Case{"%", {}}, Case{"say \"hi\"", {post(8)}}}) {
        EXPECT_EQ(ids_of(s->find_posts_by_circle_intent(node(1), c.name)), c.expected) << c.name;
    }
}

TEST(Feed, NeighbourhoodExcludesEqualTimesAndReadsAttachments) {
    TempDb t;
    auto s = t.open();
    for (int i = 1; i <= 5; ++i) {
        // Times run from 10 to 50, and post 9 below shares time 30 with post 3. Neither of the two
        // may appear on either side of 30.
        Post p = make_post(1, static_cast<std::uint64_t>(i) * 10);
        if (i == 2) p.attachments.push_back(Attachment{blob(1), "image/png", 3});
        s->store_post(post(i), p);
    }
    s->store_post(post(9), make_post(1, 30));  // same time as post 3
    // Unreadable attachments must not make the query fail: post 4 is still returned, and counts as
    // having none.
    s->db().prepare("UPDATE posts SET attachments = 'bad' WHERE id = ?1").bind(1, post(4)).exec();

    // Both sides run outward from the given time: before is newest first (20, 10) and after is
    // oldest first (40, 50).
    auto [before, after] = s->get_author_post_neighborhood(node(1), 30, 10);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].post_id, post(2));
    EXPECT_TRUE(before[0].has_attachments);
    EXPECT_EQ(before[1].post_id, post(1));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].post_id, post(4));
    EXPECT_FALSE(after[0].has_attachments);
    EXPECT_EQ(after[1].post_id, post(5));
    EXPECT_TRUE(s->get_author_post_neighborhood(node(1), 50, 10).second.empty());
    EXPECT_EQ(s->get_author_post_neighborhood(node(1), 60, 1).first.size(), 1u);

    // The lower bound is inclusive, so the post at exactly 40 counts. The result is compared as a
    // set because its order is not part of the check.
    auto recent = s->get_own_recent_post_ids(node(1), 40);
    EXPECT_EQ(std::set(recent.begin(), recent.end()), (std::set{post(4), post(5)}));
}

TEST(Feed, EngagementCheckBands) {
    TempDb t;
    // Large enough that the longest subtraction below, 20 days or 1,728,000,000 ms, cannot wrap
    // around in unsigned arithmetic.
    const std::uint64_t now = 10'000'000'000ULL;
    t.set_now(now);
    auto s = t.open();
    constexpr std::uint64_t kMin = 60'000, kHour = 3'600'000, kDay = 86'400'000;
    struct Case {
        int id;
        std::uint64_t last_engagement;
        std::uint64_t last_check;
        bool due;
    };
    // A post is due once the time since its last check exceeds its band's interval; equality is
    // not enough. The rows that are not due also pin the band: 30 minutes would be due in the
    // 5-minute band, 3 hours in the 1-hour band and 23 hours in the 4-hour band.
    const Case cases[] = {
        {1, now - kHour, 0, true},                      // never checked
        {2, now - kHour, now - 5 * kMin, false},        // 5-minute band, exactly 5 minutes: not yet
        {3, now - kHour, now - 5 * kMin - 1, true},
        {4, now - 3 * kDay, now - 30 * kMin, false},    // exactly 3 days: 1-hour band
        {5, now - 3 * kDay, now - kHour - 1, true},
        {6, now - 20 * kDay, now - 3 * kHour, false},   // 4-hour band
        {7, now - 20 * kDay, now - 4 * kHour - 1, true},
        {8, 0, now - 23 * kHour, false},                // never engaged: daily
        {9, 0, now - kDay - 1, true},
    };
    for (const auto& c : cases) {
        s->store_post(post(c.id), make_post(1, 1));
        s->update_post_last_engagement(post(c.id), c.last_engagement);
        s->update_post_last_check(post(c.id), c.last_check);
    }
    auto due = s->get_posts_due_for_engagement_check();
    std::set<nimbrel::types::PostId> got(due.begin(), due.end());
    // Compares presence with the expectation for each row, so a post listed too early fails just
    // as a missing one does.
    for (const auto& c : cases) EXPECT_EQ(got.count(post(c.id)) == 1, c.due) << c.id;
}

TEST(Feed, RedundancySummaryCountsRecentReplicas) {
    TempDb t;
    t.set_now(10'000'000);
    auto s = t.open();
    // An author without posts gives a default summary, not an error.
    EXPECT_EQ(s->get_redundancy_summary(node(1), 3'600'000), RedundancySummary{});
    for (int i = 1; i <= 4; ++i) s->store_post(post(i), make_post(1, static_cast<std::uint64_t>(i)));
    s->store_post(post(9), make_post(2, 9));
    // Inserts the row directly so that each test row can choose its confirmation time to the
    // millisecond around the cut-off.
    auto replica = [&](int p, int peer, std::uint64_t at) {
        s->db().prepare("INSERT INTO post_replicas (post_id, node_id, last_confirmed_ms) VALUES (?1, ?2, ?3)")
            .bind_all(post(p), node(peer), at)
            .exec();
    };
    const std::uint64_t cutoff = 10'000'000 - 3'600'000;
    replica(2, 5, cutoff);      // exactly at the cut-off: counts
    replica(3, 5, cutoff - 1);  // too old
    replica(3, 6, cutoff + 1);
    replica(4, 5, cutoff + 1);
    replica(4, 6, cutoff + 2);
    replica(9, 5, cutoff + 1);
    // Of node 1's four posts, post 1 has no recent replica, posts 2 and 3 have one each, since
    // post 3's older one is ignored, and post 4 has two. Post 9 belongs to node 2 and is not
    // counted.
    EXPECT_EQ(s->get_redundancy_summary(node(1), 3'600'000), (RedundancySummary{4, 1, 2, 1}));
}
