// Reactions and comments: the merge rules of records arriving more than once
// (newer time wins for reactions, tombstones stick for comments), removals as
// tombstones, malformed rows, and the per-post and page-wide counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/errors.hpp"
#include "nimbrel/storage/storage.hpp"
#include "storage/ids.hpp"
#include "storage/temp_db.hpp"

namespace nimbrel::types {
// Readable failures: the fields that the merges decide.
void PrintTo(const Reaction& r, std::ostream* os) {
    *os << "{reactor " << int(r.reactor[0]) << ", post " << int(r.post_id[0]) << ", '" << r.emoji << "' at "
        << r.timestamp_ms << ", payload " << r.encrypted_payload.value_or("-") << ", deleted "
        << (r.deleted_at ? std::to_string(*r.deleted_at) : "-") << ", signature " << r.signature.size() << " bytes}";
}
// Ids are shortened to their first byte, enough to tell small test numbers apart. The signature
// prints as first byte x length, so 64 bytes of 7 show as "7x64" and an empty one as "-1x0".
// GoogleTest finds these printers by argument-dependent lookup, which is why they sit in the
// namespaces of the printed types.
void PrintTo(const InlineComment& c, std::ostream* os) {
    *os << "{author " << int(c.author[0]) << ", post " << int(c.post_id[0]) << " at " << c.timestamp_ms << ", '"
        << c.content << "', ref " << (c.ref_post_id ? std::to_string((*c.ref_post_id)[0]) : "-") << ", deleted "
        << (c.deleted_at ? std::to_string(*c.deleted_at) : "-") << ", signature "
        << (c.signature.empty() ? -1 : int(c.signature[0])) << "x" << c.signature.size() << "}";
}
}  // namespace nimbrel::types

namespace nimbrel::storage {
void PrintTo(const ReactionCount& c, std::ostream* os) {
    *os << "{'" << c.emoji << "' x" << c.count << (c.reacted_by_viewer ? ", viewer" : "") << "}";
}
}  // namespace nimbrel::storage

using namespace nimbrel::storage;
using nimbrel::storage::testing::node;
using nimbrel::storage::testing::post;
using nimbrel::storage::testing::TempDb;
using nimbrel::types::InlineComment;
using nimbrel::types::Reaction;

namespace {

// Builds a live reaction without a payload unless told otherwise. The signature is left empty, so
// a record built here can be compared directly with one read back, as the store returns reactions
// without their signature.
Reaction reaction(int reactor, int p, const std::string& emoji, std::uint64_t ts,
                  std::optional<std::uint64_t> deleted_at = std::nullopt,
                  std::optional<std::string> payload = std::nullopt) {
    Reaction r;
    r.reactor = node(reactor);
    r.post_id = post(p);
    r.emoji = emoji;
    r.timestamp_ms = ts;
    r.deleted_at = deleted_at;
    r.encrypted_payload = std::move(payload);
    return r;
}

// The default signature is 64 bytes of 7. Since comments do keep their signature, stored and
// expected records built with the default agree on it, and the merge cases pass their own to see
// which copy's signature survived.
InlineComment comment(int author, int p, std::uint64_t ts, const std::string& content,
                      std::optional<std::uint64_t> deleted_at = std::nullopt,
                      std::optional<nimbrel::types::PostId> ref = std::nullopt,
                      std::vector<std::uint8_t> signature = std::vector<std::uint8_t>(64, 7)) {
    InlineComment c;
    c.author = node(author);
    c.post_id = post(p);
    c.content = content;
    c.timestamp_ms = ts;
    c.deleted_at = deleted_at;
    c.ref_post_id = ref;
    c.signature = std::move(signature);
    return c;
}

}  // namespace

// Each case stores at most one earlier record and then the incoming one, both under the same
// reactor, post and emoji. The incoming record wins as a whole, with its payload and removal
// state, when its timestamp_ms is strictly greater; on a tie the stored one stays. For example, a
// tombstone at 101 replaces a live record at 100, while one at 100 changes nothing.
TEST(Reactions, MergeKeepsTheNewerRecord) {
    struct Case {
        const char* name;
        std::optional<Reaction> stored;
        Reaction incoming;
        Reaction expected;  // the single row afterwards, as read with tombstones
    };
    const Case cases[] = {
        {"unseen tombstone is kept as one", std::nullopt, reaction(1, 1, "+", 100, 150),
         reaction(1, 1, "+", 100, 150)},
        {"tombstone of the same time leaves it live", reaction(1, 1, "+", 100, std::nullopt, "p"),
         reaction(1, 1, "+", 100, 150), reaction(1, 1, "+", 100, std::nullopt, "p")},
        {"newer tombstone buries it", reaction(1, 1, "+", 100, std::nullopt, "p"), reaction(1, 1, "+", 101, 120),
         reaction(1, 1, "+", 101, 120)},
        {"older live copy changes nothing", reaction(1, 1, "+", 100, std::nullopt, "a"),
         reaction(1, 1, "+", 99, std::nullopt, "b"), reaction(1, 1, "+", 100, std::nullopt, "a")},
        {"newer live copy revives a tombstone with its payload", reaction(1, 1, "+", 100, 130),
         reaction(1, 1, "+", 101, std::nullopt, "b"), reaction(1, 1, "+", 101, std::nullopt, "b")},
        {"live copy of the tombstone's time leaves it buried", reaction(1, 1, "+", 100, 130),
         reaction(1, 1, "+", 100, std::nullopt, "b"), reaction(1, 1, "+", 100, 130)},
        {"newer copy without payload clears it", reaction(1, 1, "+", 100, std::nullopt, "a"),
         reaction(1, 1, "+", 200), reaction(1, 1, "+", 200)},
        {"newer tombstone wins even with an earlier removal time", reaction(1, 1, "+", 100, 500),
         reaction(1, 1, "+", 150, 160), reaction(1, 1, "+", 150, 160)},
    };
    for (const auto& c : cases) {
        TempDb t;
        auto s = t.open();
        // An absent stored record tests the plain insert, where a tombstone for a reaction not
        // known before must still be written. If it were dropped, an older live copy arriving
        // afterwards would show up as a new reaction.
        if (c.stored) s->store_reaction(*c.stored);
        s->store_reaction(c.incoming);

        auto all = s->get_reactions_with_tombstones(post(1));
        // The list is indexed on the next line, so a wrong size has to end the test here. A size
        // of 2 would mean that the merge added a row instead of updating the one with the same
        // key.
        ASSERT_EQ(all.size(), 1u) << c.name;
        EXPECT_EQ(all[0], c.expected) << c.name;
        auto live = s->get_reactions(post(1));
        // The same row is read through the filtered list, which must hide it exactly when the
        // expected record carries a removal time, whatever that time is.
        EXPECT_EQ(live.size(), c.expected.deleted_at ? 0u : 1u) << c.name;
        if (!live.empty()) {
            EXPECT_EQ(live[0], c.expected) << c.name;
        }
    }
}

TEST(Reactions, OneRowPerReactorPostAndEmojiAndNoSignatureKept) {
    TempDb t;
    auto s = t.open();
    auto signed_one = reaction(1, 1, "+", 300);
    // The signature is set on the way in so that its absence on the way out, checked at the end of
    // the test, comes from the store and not from the helper's empty default.
    signed_one.signature = std::vector<std::uint8_t>(64, 9);
    s->store_reaction(signed_one);
    s->store_reaction(reaction(1, 1, "*", 100));
    s->store_reaction(reaction(2, 1, "+", 200));
    s->store_reaction(reaction(1, 2, "+", 50));

    auto got = s->get_reactions(post(1));
    ASSERT_EQ(got.size(), 3u);
    // The list comes back in ascending time, 100, 200, 300, although the record of 300 was stored
    // first. The reaction of reactor 1 to post 2 has the same emoji but belongs to another list.
    EXPECT_EQ(got[0], reaction(1, 1, "*", 100));
    EXPECT_EQ(got[1], reaction(2, 1, "+", 200));
    EXPECT_EQ(got[2], reaction(1, 1, "+", 300));
    EXPECT_TRUE(got[2].signature.empty());
}

TEST(Reactions, RemovalIsATombstoneAtTheCurrentTime) {
    TempDb t;
    auto s = t.open();
    s->store_reaction(reaction(1, 1, "+", 100, std::nullopt, "secret"));
    t.set_now(5000);
    s->remove_reaction(node(1), post(1), "+");
    s->remove_reaction(node(9), post(1), "+");  // unknown: no error, nothing else changes
    // The reactor and the post match here but the emoji doesn't, so the stored "+" must stay
    // untouched: the emoji is part of the key.
    s->remove_reaction(node(1), post(1), "-");

    EXPECT_TRUE(s->get_reactions(post(1)).empty());
    auto all = s->get_reactions_with_tombstones(post(1));
    ASSERT_EQ(all.size(), 1u);
    // Removal sets deleted_at from the clock, 5000, and leaves timestamp_ms at 100 and the payload
    // in place. Moving timestamp_ms to 5000 as well would make the merge reject a new reaction at
    // 101.
    EXPECT_EQ(all[0], reaction(1, 1, "+", 100, 5000, "secret"));

    // The removal keeps the reaction's own time: a copy of that time stays buried,
    // a later reaction revives it.
    s->store_reaction(reaction(1, 1, "+", 100));
    EXPECT_TRUE(s->get_reactions(post(1)).empty());
    s->store_reaction(reaction(1, 1, "+", 101));
    EXPECT_EQ(s->get_reactions(post(1)), std::vector<Reaction>{reaction(1, 1, "+", 101)});
}

// Comments merge by other rules than reactions, since the time is part of a comment's key and
// can't rank two copies. An incoming live copy replaces text and signature together; an incoming
// tombstone leaves both as stored. Keeping the pair together matters because a signature belongs
// to the text it came with.
TEST(Comments, MergeKeepsTombstonesAndSignaturesWithTheirText) {
    const auto sig_a = std::vector<std::uint8_t>(64, 1);
    const auto sig_b = std::vector<std::uint8_t>(64, 2);
    struct Case {
        const char* name;
        std::optional<InlineComment> stored;
        InlineComment incoming;
        InlineComment expected;  // the single row afterwards, as read with tombstones
    };
    // All records share author 1, post 1 and time 10, so each pair meets in one row. The removal
    // time is the incoming one if present, otherwise the stored one: 50 then 40 gives 40, and 50
    // then none stays 50. The reference follows the same rule, independently of whether the
    // incoming copy is a tombstone.
    const Case cases[] = {
        {"unseen tombstone is kept as one", std::nullopt, comment(1, 1, 10, "a", 50, post(7), sig_a),
         comment(1, 1, 10, "a", 50, post(7), sig_a)},
        {"tombstone keeps the stored content", comment(1, 1, 10, "a", std::nullopt, std::nullopt, sig_a),
         comment(1, 1, 10, "b", 50, std::nullopt, sig_b), comment(1, 1, 10, "a", 50, std::nullopt, sig_a)},
        {"live copy changes the content and signature of a tombstone but not its state",
         comment(1, 1, 10, "a", 50, std::nullopt, sig_a), comment(1, 1, 10, "c", std::nullopt, std::nullopt, sig_b),
         comment(1, 1, 10, "c", 50, std::nullopt, sig_b)},
        {"live copy replaces live content with its signature",
         comment(1, 1, 10, "a", std::nullopt, std::nullopt, sig_a),
         comment(1, 1, 10, "edited", std::nullopt, std::nullopt, sig_b),
         comment(1, 1, 10, "edited", std::nullopt, std::nullopt, sig_b)},
        {"a later tombstone's time replaces the earlier", comment(1, 1, 10, "a", 50, std::nullopt, sig_a),
         comment(1, 1, 10, "a", 40, std::nullopt, sig_a), comment(1, 1, 10, "a", 40, std::nullopt, sig_a)},
        {"absent reference keeps the stored one", comment(1, 1, 10, "a", std::nullopt, post(7), sig_a),
         comment(1, 1, 10, "a", std::nullopt, std::nullopt, sig_a), comment(1, 1, 10, "a", std::nullopt, post(7), sig_a)},
        {"present reference replaces the stored one", comment(1, 1, 10, "a", std::nullopt, post(7), sig_a),
         comment(1, 1, 10, "a", std::nullopt, post(8), sig_a), comment(1, 1, 10, "a", std::nullopt, post(8), sig_a)},
        {"tombstone still takes a present reference", comment(1, 1, 10, "a", std::nullopt, post(7), sig_a),
         comment(1, 1, 10, "z", 60, post(8), sig_b), comment(1, 1, 10, "a", 60, post(8), sig_a)},
    };
    for (const auto& c : cases) {
        // A fresh database for each case lets all of them use the same key without meeting a row
        // left by the case before.
        TempDb t;
        auto s = t.open();
        if (c.stored) s->store_comment(*c.stored);
        s->store_comment(c.incoming);

        auto all = s->get_comments_with_tombstones(post(1));
        ASSERT_EQ(all.size(), 1u) << c.name;
        EXPECT_EQ(all[0], c.expected) << c.name;
        auto live = s->get_comments(post(1));
        // A live copy that arrived after a tombstone has changed the row's text, yet the comment
        // must still be missing from this list, because the removal time was kept.
        EXPECT_EQ(live.size(), c.expected.deleted_at ? 0u : 1u) << c.name;
        if (!live.empty()) {
            EXPECT_EQ(live[0], c.expected) << c.name;
        }
    }
}

TEST(Comments, EditAndDeleteAddressOneCommentAndNeverRevive) {
    TempDb t;
    auto s = t.open();
    // The first two comments differ just in time and the third shares its time with the first but
    // has another author. An edit or delete that ignored part of the key would hit more than one
    // of them.
    s->store_comment(comment(1, 1, 10, "first"));
    s->store_comment(comment(1, 1, 20, "second"));
    s->store_comment(comment(2, 1, 10, "other author"));

    EXPECT_TRUE(s->edit_comment(node(1), post(1), 20, "second, edited"));
    t.set_now(1000);
    EXPECT_TRUE(s->delete_comment(node(1), post(1), 10));
    t.set_now(2000);
    EXPECT_TRUE(s->delete_comment(node(1), post(1), 10));  // again: the later time stays
    // The results report that a row with this key exists, not that the comment is live. Both the
    // second delete and this edit of a tombstone return true, and the edit changes the text
    // without clearing the removal time.
    EXPECT_TRUE(s->edit_comment(node(1), post(1), 10, "edited while deleted"));

    // Each triple misses an existing comment in one part of the key: time 30, author 3 and post 2.
    // Both calls report that with false and don't create a row.
    for (auto [author, p, ts] : {std::tuple{1, 1, 30}, std::tuple{3, 1, 10}, std::tuple{1, 2, 10}}) {
        EXPECT_FALSE(s->edit_comment(node(author), post(p), ts, "x"));
        EXPECT_FALSE(s->delete_comment(node(author), post(p), ts));
    }

    auto live = s->get_comments(post(1));
    ASSERT_EQ(live.size(), 2u);
    // Equal times come back in either order.
    if (live[0].author != node(1)) std::swap(live[0], live[1]);
    // edit_comment takes no signature, so the edited comment is expected with the one it was
    // stored with, the helper's default.
    EXPECT_EQ(live[0], comment(1, 1, 20, "second, edited"));
    EXPECT_EQ(live[1], comment(2, 1, 10, "other author"));

    auto all = s->get_comments_with_tombstones(post(1));
    ASSERT_EQ(all.size(), 3u);
    auto tomb = std::find_if(all.begin(), all.end(), [](const auto& c) { return c.deleted_at.has_value(); });
    ASSERT_NE(tomb, all.end());
    // The text comes from the edit made after the deletion, and 2000 comes from the second delete,
    // which overwrote the 1000 of the first.
    EXPECT_EQ(*tomb, comment(1, 1, 10, "edited while deleted", 2000));
}

// A list with one unreadable id throws instead of leaving that row out, so a caller can't take a
// shortened list for the complete one. The message names the kind of id and the length that was
// found.
TEST(Engagement, MalformedIdsFailTheListOfThatPost) {
    struct Case {
        const char* sql;
        bool reactions;
        const char* message;
    };
    // The rows are written with raw SQL because node() and post() give ids of the right length.
    // Lengths 31 and 33 lie on either side of the valid 32. In the third case the author is a
    // valid length, so the reference is what fails.
    const Case cases[] = {
        {"INSERT INTO reactions (reactor, post_id, emoji, timestamp_ms) VALUES (zeroblob(31), ?1, '+', 5)", true,
         "invalid node id length: 31"},
        {"INSERT INTO comments (author, post_id, content, timestamp_ms, signature) "
         "VALUES (zeroblob(33), ?1, 'c', 5, x'00')",
         false, "invalid node id length: 33"},
        {"INSERT INTO comments (author, post_id, content, timestamp_ms, signature, ref_post_id) "
         "VALUES (zeroblob(32), ?1, 'c', 5, x'00', x'0102030405')",
         false, "invalid post id length: 5"},
        // The author is converted before the reference.
        {"INSERT INTO comments (author, post_id, content, timestamp_ms, signature, ref_post_id) "
         "VALUES (x'01', ?1, 'c', 5, x'00', x'02')",
         false, "invalid node id length: 1"},
    };
    for (const auto& c : cases) {
        TempDb t;
        auto s = t.open();
        // A well-formed reaction and comment are stored next to the damaged row, so the failure
        // isn't just the result of having nothing readable, and the count queries below have a row
        // to count in both tables.
        s->store_reaction(reaction(1, 1, "+", 1));
        s->store_comment(comment(1, 1, 1, "fine"));
        s->db().prepare(c.sql).bind(1, post(1)).exec();
        if (c.reactions) {
            EXPECT_EQ(error_of([&] { s->get_reactions(post(1)); }), c.message);
            EXPECT_EQ(error_of([&] { s->get_reactions_with_tombstones(post(1)); }), c.message);
        } else {
            EXPECT_EQ(error_of([&] { s->get_comments(post(1)); }), c.message) << c.sql;
            EXPECT_EQ(error_of([&] { s->get_comments_with_tombstones(post(1)); }), c.message) << c.sql;
        }
        // The counts do not read ids and still answer.
        EXPECT_EQ(s->get_reaction_counts_batch(std::vector{post(1)}, node(1)).size(), 1u);
        // The size is the number of posts in the result, not of rows: the damaged and the good row
        // belong to the same post and share one entry.
        EXPECT_EQ(s->get_comment_counts_batch(std::vector{post(1)}).size(), 1u);
    }
    // A comment keeps whatever signature bytes it came with.
    TempDb t;
    auto s = t.open();
    s->store_comment(comment(1, 1, 1, "short signature", std::nullopt, std::nullopt, {1, 2, 3}));
    EXPECT_EQ(s->get_comments(post(1)).at(0).signature, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Engagement, CountsPerPostAndForAPageSeeLiveRowsOnly) {
    TempDb t;
    auto s = t.open();
    const auto viewer = node(2);
    s->store_reaction(reaction(1, 1, "+", 1));
    s->store_reaction(reaction(2, 1, "+", 2));
    s->store_reaction(reaction(3, 1, "+", 3));
    // The last argument of the helper is the removal time, so this is a reaction at 4 removed at
    // 9. Without the filter the "+" of post 1 would count 4 instead of 3.
    s->store_reaction(reaction(4, 1, "+", 4, 9));  // tombstone: not counted
    s->store_reaction(reaction(3, 1, "*", 5));
    s->store_reaction(reaction(5, 2, "!", 6));
    s->store_reaction(reaction(2, 2, "?", 7, 8));  // the viewer's removed reaction
    s->store_reaction(reaction(2, 3, "+", 8, 9));  // post 3 has tombstones only

    s->store_comment(comment(1, 1, 1, "a"));
    s->store_comment(comment(2, 1, 2, "b"));
    s->store_comment(comment(3, 1, 3, "c", 10));
    s->store_comment(comment(1, 2, 1, "d"));
    s->store_comment(comment(1, 3, 1, "e", 10));

    // The larger count comes first. The viewer flag is set per emoji: node 2 reacted with "+" but
    // not with "*", which came from node 3 alone.
    const std::vector<ReactionCount> post1{{"+", 3, true}, {"*", 1, false}};
    const std::vector<ReactionCount> post2{{"!", 1, false}};
    EXPECT_EQ(s->get_reaction_counts(post(1), viewer), post1);
    // Another viewer changes the flags but not the counts or their order.
    EXPECT_EQ(s->get_reaction_counts(post(1), node(9)),
              (std::vector<ReactionCount>{{"+", 3, false}, {"*", 1, false}}));
    EXPECT_TRUE(s->get_reaction_counts(post(3), viewer).empty());
    EXPECT_EQ(s->get_comment_count(post(1)), 2u);
    EXPECT_EQ(s->get_comment_count(post(3)), 0u);

    // A page of twelve posts (so the viewer's parameter number has two digits),
    // one of them twice and most without engagement.
    std::vector<nimbrel::types::PostId> page{post(1), post(2), post(3), post(1)};
    // The four ids above and these eight make twelve entries, with post 1 listed twice. Posts 20
    // to 27 have no rows, so they must not appear in the results.
    for (int i = 20; i < 28; ++i) page.push_back(post(i));
    auto reactions = s->get_reaction_counts_batch(page, viewer);
    // Posts without live reactions have no key at all, not an empty list: post 3 is missing
    // although it has a tombstone. Naming post 1 twice must give one entry and must not double its
    // "+" from 3 to 6.
    ASSERT_EQ(reactions.size(), 2u);
    EXPECT_EQ(reactions.at(post(1)), post1);
    EXPECT_EQ(reactions.at(post(2)), post2);
    auto comments = s->get_comment_counts_batch(page);
    // Post 1 counts 2 because its third comment is a tombstone, and post 3 is absent because its
    // single comment is one.
    EXPECT_EQ(comments, (std::map<nimbrel::types::PostId, std::uint64_t>{{post(1), 2}, {post(2), 1}}));
}

TEST(Engagement, EmptyPageRunsNoStatement) {
    TempDb t;
    auto s = t.open();
    // With both tables gone, a statement that named them would throw. The empty results below
    // therefore show that the calls return before reaching SQL.
    s->db().exec("DROP TABLE reactions; DROP TABLE comments;");
    EXPECT_TRUE(s->get_reaction_counts_batch({}, node(1)).empty());
    EXPECT_TRUE(s->get_comment_counts_batch({}).empty());
    // The same calls with a post do reach the (now missing) tables.
    EXPECT_THROW(s->get_reaction_counts_batch(std::vector{post(1)}, node(1)), nimbrel::Error);
    // This is the counterpart that gives the empty calls their meaning: with one post in the page
    // the lookup runs and fails on the missing table.
    EXPECT_THROW(s->get_comment_counts_batch(std::vector{post(1)}), nimbrel::Error);
}
