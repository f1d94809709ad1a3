// Seen markers and badge counts: the edge cases of each count, and 2,000
// random posts counted against a plain walk of every post with one read per
// post and field, as the counts are defined.
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "nimbrel/node/personas.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "post_fixture.hpp"

namespace nimbrel::desktop::testing::posts {
namespace {

// Drives the seen markers and get_badge_counts against posts, reactions, comments and read marks
// stored in a fixture node. One test builds a scenario step by step, so each expected number
// includes what the earlier steps left behind. The other fills a node with random posts and
// compares the command with reference_walk, which recounts everything from storage's own reads.
// The view time passed here bears only on the feed count in that walk, which is why checks of the
// other counts pass a time later than every post.
Json badges(CommandFixture& f, std::uint64_t last_feed_view_ms) {
    return f.ok("get_badge_counts", {{"lastFeedViewMs", last_feed_view_ms}});
}

// Sets the mark outright, also downward: below it goes from 2001 back to 2000, and the message at
// 2001 is unread again.
void read_up_to(CommandFixture& f, const NodeId& partner, std::uint64_t ms) {
    with_db(f, [&](storage::Storage& db) {
        db.set_last_read_message(partner, ms);
        return 0;
    });
}

TEST(SeenEngagement, MarkThenReadAndTheParser) {
    CommandFixture f;
    // No post is stored under this id: markers are kept by id alone, and an id never marked reads
    // as zeros.
    const std::string id = hex(random_id());
    EXPECT_EQ(f.ok("get_seen_engagement", {{"postId", id}}).dump(), R"({"seenCommentCount":0,"seenReactCount":0})");
    EXPECT_EQ(f.ok("mark_post_seen", {{"postId", id}, {"reactCount", 5}, {"commentCount", 4294967295u}}), nullptr);
    EXPECT_EQ(f.ok("get_seen_engagement", {{"postId", id}}).dump(),
              R"({"seenCommentCount":4294967295,"seenReactCount":5})");
    // A second mark replaces the first even where its counts are lower; the larger value is not
    // kept.
    f.ok("mark_post_seen", {{"postId", id}, {"reactCount", 1}, {"commentCount", 0}});
    EXPECT_EQ(f.ok("get_seen_engagement", {{"postId", id}}).dump(), R"({"seenCommentCount":0,"seenReactCount":1})");
    // 63 digits fail as hex because of the odd number. 62 digits decode to 31 bytes and fail on
    // the length instead.
    const std::string short_id(63, 'a');
    EXPECT_EQ(f.error("mark_post_seen", {{"postId", short_id}, {"reactCount", 1}, {"commentCount", 1}}),
              "invalid hex: Odd number of digits");
    EXPECT_EQ(f.error("get_seen_engagement", {{"postId", std::string(62, 'a')}}), "post_id must be 32 bytes");
    // One below and one above the range of an unsigned 32-bit count. Both calls must be refused,
    // not wrapped to a number that fits.
    EXPECT_FALSE(f.call("mark_post_seen", {{"postId", id}, {"reactCount", -1}, {"commentCount", 1}}).ok);
    EXPECT_FALSE(f.call("mark_post_seen", {{"postId", id}, {"reactCount", 4294967296u}, {"commentCount", 1}}).ok);
    // Two accepted marks for one id leave a single row, and neither the reads nor the refused
    // calls add another.
    const auto count = with_db(f, [](storage::Storage& db) {
        auto st = db.db().prepare("SELECT COUNT(*) FROM seen_engagement");
        st.step();
        return st.int64(0);
    });
    EXPECT_EQ(count, 1);
}

// Recounts all five badges, with `last` as the time of the last feed view. It is declared here
// because the next test calls it ahead of its definition.
records::BadgeCountsDto reference_walk(storage::Storage& db, std::uint64_t last);

TEST(BadgeCounts, TheEdgeCasesOfEachCount) {
    CommandFixture f;
    const NodeId me = f.node()->default_posting_id;
    const NodeId persona = f.run(node::create_posting_identity(*f.node(), "P")).node_id;
    const Author friend_author = make_author();
    const Author other = make_author();
    follow(f, friend_author.id);
    EXPECT_EQ(badges(f, 0).dump(),
              R"({"newFeed":0,"newEngagement":0,"unreadMessages":0,"newReacts":0,"newComments":0})");

    // The feed: followed, not own, later than the view, not a message.
    store_public(f, friend_author.id, 1000, "at the view");
    store_public(f, friend_author.id, 1001, "just after");
    store_public(f, other.id, 5000, "not followed");
    store_public(f, me, 5000, "own");
    store_public(f, persona, 5000, "own persona");
    // Not encrypted, but its Direct intent makes it a message. It stays out of the feed and is the
    // one unread message further down, until the mark reaches 5000.
    store_public(f, friend_author.id, 5000, "a message in public form", intent_of(VisibilityIntent::Direct{{me}}));
    // The comparison is strict: with the view at 1000 only the post at 1001 is new, with the view
    // at 0 both are.
    EXPECT_EQ(badges(f, 1000)["newFeed"], 1);
    EXPECT_EQ(badges(f, 0)["newFeed"], 2);
    // The recorded persona of a followed node counts as followed.
    const Author friends_persona = make_author();
    store_public(f, friends_persona.id, 1002, "by the friend's persona");
    EXPECT_EQ(badges(f, 1000)["newFeed"], 1);
    with_db(f, [&](storage::Storage& db) { return storage::record_followed_persona(db.db(), friend_author.id, friends_persona.id); });
    EXPECT_EQ(badges(f, 1000)["newFeed"], 2);
    EXPECT_EQ(badges(f, 0)["newFeed"], 3);
    // Holds the walk against numbers worked out by hand before the random test relies on it.
    EXPECT_EQ(badges(f, 0), records::write(with_db(f, [](storage::Storage& db) { return reference_walk(db, 0); })));

    // Engagement on own posts.
    const auto own = store_public(f, me, 100, "engaged");
    for (int i = 0; i < 3; ++i) react(f, random_id(), own.id, "❤");
    comment(f, friend_author.id, own.id, 1);
    // Three reactions stored and three seen give no new ones; one comment stored and none seen
    // gives one. newEngagement counts the post, not the difference.
    f.ok("mark_post_seen", {{"postId", hex(own.id)}, {"reactCount", 3}, {"commentCount", 0}});
    Json b = badges(f, 999'999);
    EXPECT_EQ(b["newEngagement"], 1);
    EXPECT_EQ(b["newReacts"], 0);
    EXPECT_EQ(b["newComments"], 1);
    // Marked above the real counts: nothing new, nothing negative.
    const auto removed = store_public(f, persona, 101, "reactions removed");
    react(f, random_id(), removed.id, "a");
    react(f, random_id(), removed.id, "b");
    // Two reactions are stored but five are marked seen. The count must stay at 0, as unsigned 2 -
    // 5 would wrap to a huge number.
    f.ok("mark_post_seen", {{"postId", hex(removed.id)}, {"reactCount", 5}, {"commentCount", 0}});
    store_public(f, me, 102, "nothing at all");
    f.ok("mark_post_seen", {{"postId", hex(random_id())}, {"reactCount", 0}, {"commentCount", 0}});
    // An own direct message with unseen reactions: reacts, not engagement.
    const auto own_dm = store_encrypted(f, Author{me, f.node()->default_posting_secret}, 103, "dm", {friend_author.id});
    // One unseen reaction on a direct message of ours raises newReacts to 1 but leaves
    // newEngagement at 1, since that count passes over messages.
    react(f, friend_author.id, own_dm.id, "👍");
    b = badges(f, 999'999);
    EXPECT_EQ(b["newEngagement"], 1);
    EXPECT_EQ(b["newReacts"], 1);
    EXPECT_EQ(b["newComments"], 1);
    // The friend's direct message in public form is one; own ones never count.
    EXPECT_EQ(b["unreadMessages"], 1);
    // The mark equals the time of the friend's message, and a message at the mark counts as read.
    read_up_to(f, friend_author.id, 5000);
    EXPECT_EQ(badges(f, 999'999)["unreadMessages"], 0);

    // Messages: one per partner, by its newest message.
    const Author pen = make_author();
    store_encrypted(f, pen, 2000, "one", {me});
    store_encrypted(f, pen, 2001, "two", {me});
    EXPECT_EQ(badges(f, 999'999)["unreadMessages"], 1);
    read_up_to(f, pen.id, 2001);
    EXPECT_EQ(badges(f, 999'999)["unreadMessages"], 0);
    read_up_to(f, pen.id, 2000);
    EXPECT_EQ(badges(f, 999'999)["unreadMessages"], 1);
    read_up_to(f, pen.id, 2001);
    // Encrypted to a list with another intent still counts as a message,
    // a circle post does not.
    store_encrypted(f, other, 3000, "for followers", {me}, intent_of(VisibilityIntent::Friends{}));
    const Group g = make_group();
    hold_group_seed(f, g);
    store_group_post(f, friend_author.id, g, 4000, "circle");
    // The 1 is the post for followers at 3000: pen is read up to 2001 and the friend up to 5000.
    EXPECT_EQ(badges(f, 999'999)["unreadMessages"], 1);
    // Messages by a persona of ours never count.
    store_encrypted(f, Author{persona, {}}, 6000, "x", {friend_author.id});
    EXPECT_EQ(badges(f, 999'999)["unreadMessages"], 1);
}

// The counts as defined, one read per post and field, on storage's own reads.
records::BadgeCountsDto reference_walk(storage::Storage& db, std::uint64_t last) {
    records::BadgeCountsDto out;
    // An identity lookup that throws counts as "not ours", so one bad row does not end the walk.
    auto own = [&](const NodeId& a) {
        try {
            return db.get_posting_identity(a).has_value();
        } catch (const std::exception&) {
            return false;
        }
    };
    auto direct = [&](const PostId& id) {
        auto i = db.get_post_intent(id);
        return i && std::holds_alternative<VisibilityIntent::Direct>(i->value);
    };
    // Reactions arrive as several counts for one post, so they are added up; comments come as one
    // number.
    auto totals = [&](const PostId& id) {
        std::uint64_t r = 0;
        for (const auto& c : db.get_reaction_counts(id, {})) r += c.count;
        return std::pair{r, db.get_comment_count(id)};
    };
    // get_feed decides whose posts belong to the feed, recorded personas of followed nodes
    // included. The walk only takes out own posts, messages and those not later than `last`.
    for (const auto& p : db.get_feed()) {
        if (!own(p.post.author) && p.post.timestamp_ms > last && !direct(p.id)) ++out.new_feed;
    }
    const auto all = db.list_posts_reverse_chron();
    for (const auto& p : all) {
        if (!own(p.post.author) || direct(p.id)) continue;
        const auto [r, c] = totals(p.id);
        // Only a shortcut: zero totals can't exceed any marker, so the marker need not be read.
        if (r + c == 0) continue;
        const auto seen = db.get_seen_engagement(p.id);
        if (r > seen.reactions || c > seen.comments) ++out.new_engagement;
    }
    std::set<NodeId> met;
    for (const auto& p : all) {
        bool message = direct(p.id);
        if (!message && !own(p.post.author)) {
            auto v = db.get_post_with_visibility(p.id);
            message = v && std::holds_alternative<PostVisibility::Encrypted>(v->second.value);
        }
        // This test must come before the author is entered in `met`. Otherwise a newer public post
        // would use up the author's place and hide an unread message behind it.
        if (!message || own(p.post.author)) continue;
        // The list runs newest first, so the first message met from an author is the newest, and
        // it alone is held against the read mark. Older ones are skipped, which gives one count
        // per partner.
        if (!met.insert(p.post.author).second) continue;
        if (p.post.timestamp_ms > db.get_last_read_message(p.post.author)) ++out.unread_messages;
    }
    // Unlike the engagement loop, this one keeps own direct messages and adds up differences, not
    // posts.
    for (const auto& p : all) {
        if (!own(p.post.author)) continue;
        const auto [r, c] = totals(p.id);
        const auto seen = db.get_seen_engagement(p.id);
        if (r > seen.reactions) out.new_reacts += r - seen.reactions;
        if (c > seen.comments) out.new_comments += c - seen.comments;
    }
    return out;
}

TEST(BadgeCounts, TwoThousandRandomPostsCountAsThePlainWalkDoes) {
    CommandFixture f;
    // A fixed seed, so the choices drawn from `rng` repeat from run to run.
    std::mt19937 rng(20261217);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const NodeId me = f.node()->default_posting_id;
    const NodeId persona = f.run(node::create_posting_identity(*f.node(), "P")).node_id;
    std::vector<Author> people;
    for (int i = 0; i < 12; ++i) people.push_back(make_author());
    // Half of the twelve are followed, so the feed count has posts to leave out as well as to take
    // in.
    for (int i = 0; i < 6; ++i) follow(f, people[static_cast<std::size_t>(i)].id);
    const Author me_author{me, f.node()->default_posting_secret};
    std::vector<PostId> ids;
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t ts = 1000 + static_cast<std::uint64_t>(pick(3000));
        const int who = pick(10);
        const Author& a = who == 0 ? me_author : people[static_cast<std::size_t>(pick(12))];
        // One draw in ten makes the persona the author, but only in the public branches. The
        // encrypted ones need an Author with its secret and use `a`, while for the persona only
        // the id is at hand here.
        const NodeId author = who == 1 ? persona : a.id;
        StoredPost s;
        switch (pick(6)) {
            case 0: s = store_encrypted(f, a, ts, "m", {me}); break;
            case 1: s = store_encrypted(f, a, ts, "f", {me}, intent_of(VisibilityIntent::Friends{})); break;
            case 2: s = store_public(f, author, ts, "d", intent_of(VisibilityIntent::Direct{{me}})); break;
            case 3: s = store_public(f, author, ts, "n", std::nullopt); break;
            case 4: s = store_public(f, author, ts, "c", intent_of(VisibilityIntent::Control{})); break;
            default: s = store_public(f, author, ts, "p"); break;
        }
        ids.push_back(s.id);
        for (int r = pick(4); r > 0; --r) react(f, random_id(), s.id, std::string(1, static_cast<char>('a' + pick(3))), 1, pick(4) == 0);
        for (int c = pick(3); c > 0; --c) comment(f, random_id(), s.id, static_cast<std::uint64_t>(c), pick(4) == 0);
        // A third of the posts get a marker. Its ranges, 0 to 3 and 0 to 2, are those of the
        // reactions and comments drawn above, so markers can fall below, on or above the real
        // totals.
        if (pick(3) == 0) {
            with_db(f, [&](storage::Storage& db) {
                db.set_seen_engagement(s.id, static_cast<std::uint32_t>(pick(4)), static_cast<std::uint32_t>(pick(3)));
                return 0;
            });
        }
    }
    for (const auto& p : people) {
        // About half of the people get a read mark, drawn from the same range of times as the
        // posts, so it can fall between two of their messages.
        if (pick(2) == 0) read_up_to(f, p.id, 1000 + static_cast<std::uint64_t>(pick(3000)));
    }
    // Posts lie between 1000 and 3999: a view at 0 precedes them all, 2500 falls among them and
    // 5000 leaves nothing new in the feed.
    for (const std::uint64_t last : {std::uint64_t{0}, std::uint64_t{2500}, std::uint64_t{5000}}) {
        const auto expected = with_db(f, [&](storage::Storage& db) { return reference_walk(db, last); });
        // Compared as JSON, so all five counts are checked at once, and a failure prints the view
        // time it happened with.
        EXPECT_EQ(badges(f, last), records::write(expected)) << last;
    }
}

}  // namespace
}  // namespace nimbrel::desktop::testing::posts
