// Engagement headers kept as the caller's text, the seen counts behind the
// badges and the direct-message read markers: last write wins, missing rows
// read as nothing.
#include <gtest/gtest.h>

#include <cstring>

#include <SQLiteCpp/SQLiteCpp.h>

#include "nimbrel/storage/storage.hpp"
#include "storage/ids.hpp"
#include "storage/temp_db.hpp"

using namespace nimbrel::storage;
using nimbrel::storage::testing::node;
using nimbrel::storage::testing::post;
using nimbrel::storage::testing::TempDb;

TEST(EngagementMeta, MissingRowsReadAsNothing) {
    TempDb t;
    auto s = t.open();
    EXPECT_FALSE(s->get_comment_policy(post(1)));
    EXPECT_FALSE(s->get_blob_header(post(1)));
    EXPECT_FALSE(s->get_thread_parent(post(1)));
    EXPECT_TRUE(s->get_thread_children(post(1)).empty());
    // The absence shows up in three forms: an empty optional for single records, an empty list for
    // children, and plain zeros here and for the read marker. A caller therefore can't tell a post
    // that was never seen from one stored with both counts at 0.
    EXPECT_EQ(s->get_seen_engagement(post(1)), (SeenEngagement{0, 0}));
    EXPECT_EQ(s->get_last_read_message(node(1)), 0u);
}

TEST(EngagementMeta, HeaderIsReplacedWhateverItsTimeAndKeepsTheFirstAuthor) {
    TempDb t;
    auto s = t.open();
    // The text is kept as given, not parsed or rewritten.
    const std::string first = R"({"not":"a header", "spaced" : true})";
    s->store_blob_header(post(1), node(1), first, 500);
    EXPECT_EQ(s->get_blob_header(post(1)), std::pair(first, std::uint64_t{500}));

    s->store_blob_header(post(1), node(2), "{\"v\":2}", 400);  // older and by another author
    s->store_blob_header(post(2), node(3), "{}", 1);
    // Both halves of the pair come from the second write, although 400 is less than 500: the
    // stored time is data and takes no part in deciding which write wins.
    EXPECT_EQ(s->get_blob_header(post(1)), std::pair(std::string("{\"v\":2}"), std::uint64_t{400}));

    // get_blob_header returns just the text and the time, so the author column is read through a
    // second, read-only connection to the same database file while the store is still open.
    SQLite::Database raw(t.path().string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(raw, "SELECT author FROM blob_headers WHERE post_id = ?");
    q.bind(1, post(1).data(), 32);
    ASSERT_TRUE(q.executeStep());
    auto author = q.getColumn(0);
    ASSERT_EQ(author.getBytes(), 32);
    EXPECT_EQ(std::memcmp(author.getBlob(), node(1).data(), 32), 0);
    // Three writes leave two rows, because the second write to post 1 replaced its row instead of
    // adding another.
    EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM blob_headers").getInt(), 2);
}

TEST(EngagementMeta, SeenCountsAreReplacedAndStampedWithTheCurrentTime) {
    TempDb t;
    auto s = t.open();
    t.set_now(1000);
    s->set_seen_engagement(post(1), 3, 1);
    t.set_now(2000);
    s->set_seen_engagement(post(1), 5, 2);
    // The largest 32-bit count has to come back unchanged, neither cut off nor turned negative.
    s->set_seen_engagement(post(2), UINT32_MAX, 0);
    EXPECT_EQ(s->get_seen_engagement(post(1)), (SeenEngagement{5, 2}));
    EXPECT_EQ(s->get_seen_engagement(post(2)), (SeenEngagement{UINT32_MAX, 0}));
    auto st = s->db().prepare("SELECT updated_at FROM seen_engagement WHERE post_id = ?1");
    st.bind(1, post(1));
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.u64(0), 2000u);
}

TEST(EngagementMeta, SeenCountOutsideItsRangeIsAnErrorNotAWrappedNumber) {
    // The values sit one step outside each end of the 32-bit range. A plain cast would read -1 as
    // 4294967295 and 4294967296 as 0, both believable counts, so the read has to throw.
    for (const char* value : {"-1", "4294967296"}) {
        TempDb t;
        auto s = t.open();
        s->db()
            .prepare(std::string("INSERT INTO seen_engagement (post_id, seen_react_count) VALUES (?1, ") + value +
                     ")")
            .bind(1, post(1))
            .exec();
        EXPECT_THROW(s->get_seen_engagement(post(1)), nimbrel::Error) << value;
    }
}

TEST(EngagementMeta, ReadMarkerTakesTheLatestWriteEvenWhenEarlier) {
    TempDb t;
    auto s = t.open();
    s->set_last_read_message(node(1), 900);
    s->set_last_read_message(node(2), 50);
    s->set_last_read_message(node(1), 500);
    EXPECT_EQ(s->get_last_read_message(node(1)), 500u);
    EXPECT_EQ(s->get_last_read_message(node(2)), 50u);
}
