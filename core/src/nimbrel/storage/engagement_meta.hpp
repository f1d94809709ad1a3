// The smaller engagement state of a post and the user's reading marks: comment
// policies, engagement headers (kept as the caller's JSON text), thread links,
// seen counts and direct-message read markers. Each row is keyed by one id and
// each operation is one statement; nothing here deletes a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/types/header.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/policy.hpp"

namespace nimbrel::storage {

// Reactions and comments the user had seen on a post.
struct SeenEngagement {
    std::uint32_t reactions = 0;
    std::uint32_t comments = 0;
    bool operator==(const SeenEngagement&) const = default;
};

class EngagementMetaStore {
public:
    explicit EngagementMetaStore(Db& db) : db_(db) {}

    // Absent when the post has none; stored text that does not read fails with
    // the JSON reader's message.
    std::optional<types::CommentPolicy> get_comment_policy(const types::PostId& post_id);
    void set_comment_policy(const types::PostId& post_id, const types::CommentPolicy& policy);

    // The header JSON text as it was stored, and its update time.
    std::optional<std::pair<std::string, std::uint64_t>> get_blob_header(const types::PostId& post_id);
    // Replaces text and time whatever their age; the author of the first write stays.
    void store_blob_header(const types::PostId& post_id, const types::NodeId& author, std::string_view header_json,
                           std::uint64_t updated_at);

    // The first parent recorded for a post stays.
    void store_thread_meta(const types::ThreadMeta& meta);
    std::optional<types::PostId> get_thread_parent(const types::PostId& post_id);
    std::vector<types::PostId> get_thread_children(const types::PostId& parent_post_id);

    // Replaces both counts and stamps the row with the current time.
    void set_seen_engagement(const types::PostId& post_id, std::uint32_t seen_reactions,
                             std::uint32_t seen_comments);
    // (0, 0) when the post was never marked seen.
    SeenEngagement get_seen_engagement(const types::PostId& post_id);

    // Replaces the marker, also with an earlier time.
    void set_last_read_message(const types::NodeId& partner, std::uint64_t time_ms);
    // 0 when nothing of that partner was read.
    std::uint64_t get_last_read_message(const types::NodeId& partner);

private:
    Db& db_;
};

}  // namespace nimbrel::storage
