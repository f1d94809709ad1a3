// Feed, listing, neighbourhood, engagement-due and redundancy queries.
#include "nimbrel/storage/feed.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/convert.hpp"
#include "nimbrel/storage/post_store.hpp"

namespace nimbrel::storage {

namespace {

// Special posts are told apart by the compact JSON of their stored intent.
#define NIMBREL_NOT_SPECIAL(col)                                                       \
    "(" col " IS NULL OR (" col " != '\"Control\"' AND " col " != '\"Profile\"' AND " col \
    " != '\"Announcement\"' AND " col " != '\"GroupKeyDistribute\"'))"

// The author is followed, or is the recorded persona of a followed node.
// Two lookups per post keep the walk down the time index: a join with the
// union of both id lists has the planner build that list and an index over
// it for every page, which costs a page several times its own rows.
#define NIMBREL_FOLLOWED_AUTHOR(col)                                                          \
    "(EXISTS (SELECT 1 FROM follows fo WHERE fo.node_id = " col ") OR EXISTS (SELECT 1 FROM " \
    "followed_personas fp JOIN follows fo ON fo.node_id = fp.node_id WHERE fp.persona_id = " col "))"

// The column order is a contract with collect_posts, which reads by position. All the post lists
// in this file select the same six columns in the same order, so a column added or moved in one
// must be changed in all of them and in the reader.
constexpr const char* kFeedAll =
    "SELECT p.id, p.author, p.content, p.attachments, p.timestamp_ms, p.visibility "
    "FROM posts p WHERE " NIMBREL_FOLLOWED_AUTHOR("p.author") " AND " NIMBREL_NOT_SPECIAL(
        "p.visibility_intent") " ORDER BY p.timestamp_ms DESC, p.id DESC";

// The limit is ?2 although no ?1 occurs, so that page() can bind it under the same number for a
// first and a later page.
constexpr const char* kFeedFirstPage =
    "SELECT p.id, p.author, p.content, p.attachments, p.timestamp_ms, p.visibility "
    "FROM posts p WHERE " NIMBREL_FOLLOWED_AUTHOR("p.author") " AND " NIMBREL_NOT_SPECIAL(
        "p.visibility_intent") " ORDER BY p.timestamp_ms DESC, p.id DESC LIMIT ?2";

// Keeps the rows that sort after the cursor (?1 time, ?3 id) in the descending order. With a
// cursor of (1000, B), the rows (1000, A) and (999, C) pass, while (1000, B) itself and (1000, C)
// do not. The first comparison is implied by the bracket, but it gives SQLite a plain upper bound
// on the time to start its walk from.
constexpr const char* kFeedNextPage =
    "SELECT p.id, p.author, p.content, p.attachments, p.timestamp_ms, p.visibility "
    "FROM posts p WHERE p.timestamp_ms <= ?1 AND (p.timestamp_ms < ?1 OR p.id < ?3) "
    "AND " NIMBREL_FOLLOWED_AUTHOR("p.author") " AND " NIMBREL_NOT_SPECIAL(
        "p.visibility_intent") " ORDER BY p.timestamp_ms DESC, p.id DESC LIMIT ?2";

// The list queries differ from the feed queries only in leaving out the followed-author test. The
// IS NULL branch of the intent filter is needed because in SQL a comparison with NULL is not true,
// so posts without a stored intent would otherwise vanish from the list.
constexpr const char* kListAll =
    "SELECT id, author, content, attachments, timestamp_ms, visibility FROM posts "
    "WHERE " NIMBREL_NOT_SPECIAL("visibility_intent") " ORDER BY timestamp_ms DESC, id DESC";

constexpr const char* kListFirstPage =
    "SELECT id, author, content, attachments, timestamp_ms, visibility FROM posts "
    "WHERE " NIMBREL_NOT_SPECIAL("visibility_intent") " ORDER BY timestamp_ms DESC, id DESC LIMIT ?2";

constexpr const char* kListNextPage =
    "SELECT id, author, content, attachments, timestamp_ms, visibility FROM posts "
    "WHERE timestamp_ms <= ?1 AND (timestamp_ms < ?1 OR id < ?3) AND " NIMBREL_NOT_SPECIAL(
        "visibility_intent") " ORDER BY timestamp_ms DESC, id DESC LIMIT ?2";

#undef NIMBREL_NOT_SPECIAL
#undef NIMBREL_FOLLOWED_AUTHOR

// Picks the statement by whether there is a cursor; both texts must share filter and sort order,
// or pages would overlap or leave gaps. The limit applies after the filters, so a page shorter
// than a positive limit means that no more rows matched at that moment.
std::vector<PostListItem> page(Db& db, const char* first, const char* next,
                               const std::optional<FeedCursor>& before, std::int64_t limit) {
    auto st = db.prepare(before ? next : first);
    if (before) {
        st.bind(1, before->timestamp_ms);
        // Only the later-page text has a ?3, so the id is bound in this branch alone.
        st.bind(3, before->post_id);
    } else {
        st.bind(1, std::numeric_limits<std::int64_t>::max());
    }
    // SQLite reads a negative LIMIT as none: a page never holds fewer than 0 rows.
    st.bind(2, std::max<std::int64_t>(limit, 0));
    return FeedQueries::collect_posts(st);
}

// Runs one side of the neighbourhood. The statement must take author, time and limit in that order
// and select id, timestamp and attachments. Entries keep the statement's order, and a zero or
// negative n gives an empty list.
std::vector<types::ManifestEntry> neighbours(Db& db, const char* sql, const types::NodeId& author,
                                             std::uint64_t time_ms, std::int64_t n) {
    std::vector<types::ManifestEntry> out;
    auto st = db.prepare(sql);
    st.bind_all(author, time_ms, std::max<std::int64_t>(n, 0));
    while (st.step()) {
        types::ManifestEntry e;
        e.post_id = blob_to_postid(st.blob_view(0));
        e.timestamp_ms = st.u64(1);
        // Attachment text that cannot be read costs only the flag: the entry stays in the list as
        // one without attachments. The id is converted outside the try, so a malformed one is not
        // hidden in the same way.
        try {
            e.has_attachments = !json::read<std::vector<types::Attachment>>(st.text(2)).empty();
        } catch (const Error&) {
            e.has_attachments = false;
        }
        out.push_back(e);
    }
    return out;
}

std::vector<types::PostId> ids(Stmt& st) {
    std::vector<types::PostId> out;
    while (st.step()) out.push_back(blob_to_postid(st.blob_view(0)));
    return out;
}

}  // namespace

std::vector<PostListItem> FeedQueries::collect_posts(Stmt& st) {
    std::vector<PostListItem> out;
    while (st.step()) {
        PostListItem item;
        item.id = blob_to_postid(st.blob_view(0));
        // Column 0 is the id, the four columns of the post itself start at 1, and the visibility
        // follows at 5.
        item.post = read_post_columns(st, 1);
        item.visibility = read_visibility(st.text(5));
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<PostListItem> FeedQueries::get_feed() {
    auto st = db_.prepare(kFeedAll);
    return collect_posts(st);
}

std::vector<PostListItem> FeedQueries::get_feed_page(const std::optional<FeedCursor>& before, std::int64_t limit) {
    return page(db_, kFeedFirstPage, kFeedNextPage, before, limit);
}

std::vector<PostListItem> FeedQueries::list_posts_reverse_chron() {
    auto st = db_.prepare(kListAll);
    return collect_posts(st);
}

std::vector<PostListItem> FeedQueries::list_posts_page(const std::optional<FeedCursor>& before, std::int64_t limit) {
    return page(db_, kListFirstPage, kListNextPage, before, limit);
}

std::vector<PostListItem> FeedQueries::list_posts_with_visibility() {
    auto st = db_.prepare(
        "SELECT id, author, content, attachments, timestamp_ms, visibility FROM posts "
        "ORDER BY timestamp_ms DESC, id DESC");
    return collect_posts(st);
}

std::vector<PostListItem> FeedQueries::find_posts_by_circle_intent(const types::NodeId& author,
                                                                   std::string_view circle_name) {
    // The stored intent is the compact JSON of the circle variant; matching it
    // exactly keeps "%", "_" and letter case in a name from matching other circles.
    types::VisibilityIntent intent;
    // The comparison is on text, so it finds only rows whose intent was written in the same JSON
    // form. A change to how this variant is encoded would leave older rows unmatched until they
    // are rewritten.
    intent.value = types::VisibilityIntent::Circle{std::string(circle_name)};
    auto st = db_.prepare(
        "SELECT id, author, content, attachments, timestamp_ms, visibility FROM posts "
        "WHERE author = ?1 AND visibility_intent = ?2");
    st.bind_all(author, json::write(intent));
    return collect_posts(st);
}

std::pair<std::vector<types::ManifestEntry>, std::vector<types::ManifestEntry>>
FeedQueries::get_author_post_neighborhood(const types::NodeId& author, std::uint64_t time_ms, std::int64_t n) {
    // Descending order makes the limit keep the posts nearest to the time, where ascending order
    // would keep the author's oldest. For posts at 10, 20, 30 and 40, time 30 and n = 2, before is
    // {20, 10} and after is {40}, so both lists start with the nearest post. Other posts at
    // exactly 30 appear in neither.
    auto before = neighbours(db_,
                             "SELECT id, timestamp_ms, attachments FROM posts WHERE author = ?1 AND "
                             "timestamp_ms < ?2 ORDER BY timestamp_ms DESC LIMIT ?3",
                             author, time_ms, n);
    auto after = neighbours(db_,
                            "SELECT id, timestamp_ms, attachments FROM posts WHERE author = ?1 AND "
                            "timestamp_ms > ?2 ORDER BY timestamp_ms ASC LIMIT ?3",
                            author, time_ms, n);
    return {std::move(before), std::move(after)};
}

std::vector<types::PostId> FeedQueries::get_own_recent_post_ids(const types::NodeId& author, std::uint64_t since_ms) {
    // The lower bound is inclusive, and the ids come in no promised order.
    auto st = db_.prepare("SELECT id FROM posts WHERE author = ?1 AND timestamp_ms >= ?2");
    st.bind_all(author, since_ms);
    return ids(st);
}

// Selects posts whose last check is older than an interval that grows as engagement gets older. It
// only reads: a post keeps being returned until its last_check_ms is moved forward, which is left
// to the caller.
std::vector<types::PostId> FeedQueries::get_posts_due_for_engagement_check() {
    const std::int64_t now = static_cast<std::int64_t>(db_.now_ms());
    // Stops at 0 when the clock reads less than the age. A negative cutoff would make a
    // last_engagement_ms of 0 count as recent.
    auto cut = [&](std::int64_t age) { return now > age ? now - age : 0; };
    // The first matching WHEN decides: engagement within 3 days means a check every 5 minutes,
    // within 14 days every hour, within 30 days every 4 hours, and otherwise once a day. A post
    // last checked 6 minutes ago is due if its engagement is 2 days old, but not if it is 10 days
    // old. The ages in the bind call below belong to these branches in order.
    auto st = db_.prepare(
        "SELECT id FROM posts WHERE last_check_ms < ?1 - CASE "
        "WHEN last_engagement_ms > ?2 THEN 300000 "
        "WHEN last_engagement_ms > ?3 THEN 3600000 "
        "WHEN last_engagement_ms > ?4 THEN 14400000 "
        "ELSE 86400000 END");
    st.bind_all(now, cut(259'200'000), cut(1'209'600'000), cut(2'592'000'000));
    return ids(st);
}

RedundancySummary FeedQueries::get_redundancy_summary(const types::NodeId& author, std::uint64_t max_age_ms) {
    // Signed arithmetic lets an age beyond the current time give a negative cutoff instead of
    // wrapping. The bound is inclusive: at time 10000 with an age of 4000, a replica confirmed at
    // 6000 counts and one at 5999 does not.
    const std::int64_t cutoff = static_cast<std::int64_t>(db_.now_ms()) - static_cast<std::int64_t>(max_age_ms);
    // One statement, so every post is counted against the same snapshot.
    auto st = db_.prepare(
        "SELECT p.id, (SELECT COUNT(*) FROM post_replicas r WHERE r.post_id = p.id AND r.last_confirmed_ms >= ?2) "
        "FROM posts p WHERE p.author = ?1");
    st.bind_all(author, cutoff);
    RedundancySummary s;
    while (st.step()) {
        // Called for its check alone: a malformed id fails the summary, as it fails the lists,
        // instead of being counted.
        blob_to_postid(st.blob_view(0));
        ++s.total;
        std::int64_t copies = st.int64(1);
        // Each post falls into exactly one group, so the three groups add up to total. Posts with
        // 0, 1 and 4 fresh replicas give a total of 3 and 1 in each group.
        if (copies == 0) {
            ++s.no_replica;
        } else if (copies == 1) {
            ++s.one_replica;
        } else {
            ++s.two_or_more;
        }
    }
    return s;
}

}  // namespace nimbrel::storage
