// Read-only queries that return many posts: the feed of followed authors, all
// posts (whole or by page), an author's circle posts and manifest neighbours,
// recent own posts, posts due for an engagement check, and replica counts.
// Pages are ordered by (timestamp, post id), newest first, and continue after a
// cursor of both, so posts with equal timestamps are neither lost nor repeated.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage {

struct PostListItem {
    types::PostId id{};
    types::Post post;
    types::PostVisibility visibility;
};

// Where the previous page ended: the timestamp and id of its last post.
struct FeedCursor {
    std::uint64_t timestamp_ms = 0;
    types::PostId post_id{};

    static FeedCursor after(const PostListItem& last) { return {last.post.timestamp_ms, last.id}; }
};

struct RedundancySummary {
    std::uint64_t total = 0;
    std::uint64_t no_replica = 0;
    std::uint64_t one_replica = 0;
    std::uint64_t two_or_more = 0;
    bool operator==(const RedundancySummary&) const = default;
};

class FeedQueries {
public:
    explicit FeedQueries(Db& db) : db_(db) {}

    std::vector<PostListItem> get_feed();
    std::vector<PostListItem> get_feed_page(const std::optional<FeedCursor>& before, std::int64_t limit);
    std::vector<PostListItem> list_posts_reverse_chron();
    std::vector<PostListItem> list_posts_page(const std::optional<FeedCursor>& before, std::int64_t limit);
    // Special posts included.
    std::vector<PostListItem> list_posts_with_visibility();
    // The author's posts whose intent is exactly this circle (name compared byte for byte).
    std::vector<PostListItem> find_posts_by_circle_intent(const types::NodeId& author, std::string_view circle_name);
    // Up to n of the author's posts just before and just after the time (exclusive).
    std::pair<std::vector<types::ManifestEntry>, std::vector<types::ManifestEntry>>
    get_author_post_neighborhood(const types::NodeId& author, std::uint64_t time_ms, std::int64_t n);
    std::vector<types::PostId> get_own_recent_post_ids(const types::NodeId& author, std::uint64_t since_ms);
    std::vector<types::PostId> get_posts_due_for_engagement_check();
    RedundancySummary get_redundancy_summary(const types::NodeId& author, std::uint64_t max_age_ms);

    // Steps a statement selecting (id, author, content, attachments, timestamp_ms,
    // visibility) to its end; a malformed id or author fails the whole list.
    static std::vector<PostListItem> collect_posts(Stmt& st);

private:
    Db& db_;
};

}  // namespace nimbrel::storage
