// Result records of the post, feed and persona commands, and the seen counts
// of one post.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace nimbrel::desktop::records {

struct AttachmentDto {
    types::BlobId cid{};
    std::string mime_type;
    std::uint64_t size_bytes = 0;
};
constexpr auto shape(tag<AttachmentDto>) {
    using R = AttachmentDto;
    return record<R>("AttachmentDto", field("cid", &R::cid), field("mimeType", &R::mime_type),
                     field("sizeBytes", &R::size_bytes));
}

struct ReactionCountDto {
    std::string emoji;
    std::uint64_t count = 0;
    bool reacted_by_me = false;
};
constexpr auto shape(tag<ReactionCountDto>) {
    using R = ReactionCountDto;
    return record<R>("ReactionCountDto", field("emoji", &R::emoji), field("count", &R::count),
                     field("reactedByMe", &R::reacted_by_me));
}

struct PostDto {
    types::PostId id{};
    types::NodeId author{};
    std::optional<std::string> author_name;
    std::string content;
    std::uint64_t timestamp_ms = 0;
    bool is_me = false;
    std::string visibility;   // "public", "encrypted" or "encrypted-for-me"
    std::string intent_kind;  // "public" ... "announcement", or "unknown"
    std::optional<std::string> decrypted_content;
    std::vector<AttachmentDto> attachments;
    std::vector<types::NodeId> recipients;
    std::vector<ReactionCountDto> reaction_counts;
    std::uint64_t comment_count = 0;
    std::optional<std::string> as_persona;
};
constexpr auto shape(tag<PostDto>) {
    using R = PostDto;
    return record<R>("PostDto", field("id", &R::id), field("author", &R::author),
                     field("authorName", &R::author_name), field("content", &R::content),
                     field("timestampMs", &R::timestamp_ms), field("isMe", &R::is_me),
                     field("visibility", &R::visibility), field("intentKind", &R::intent_kind),
                     field("decryptedContent", &R::decrypted_content), field("attachments", &R::attachments),
                     field("recipients", &R::recipients), field("reactionCounts", &R::reaction_counts),
                     field("commentCount", &R::comment_count), field("asPersona", &R::as_persona));
}

// One page of posts. `oldest_id` names the page's last post, the second half
// of the cursor the page sends back with `oldest_ms`.
struct FeedPageDto {
    std::vector<PostDto> posts;
    bool has_more = false;
    std::optional<std::uint64_t> oldest_ms;
    std::optional<types::PostId> oldest_id;
};
constexpr auto shape(tag<FeedPageDto>) {
    using R = FeedPageDto;
    return record<R>("FeedPageDto", field("posts", &R::posts), field("hasMore", &R::has_more),
                     field("oldestMs", &R::oldest_ms), field("oldestId", &R::oldest_id));
}

struct PostingIdentityDto {
    types::NodeId node_id{};
    std::string display_name;
    std::uint64_t created_at = 0;
    bool is_default = false;
};
constexpr auto shape(tag<PostingIdentityDto>) {
    using R = PostingIdentityDto;
    return record<R>("PostingIdentityDto", field("nodeId", &R::node_id), field("displayName", &R::display_name),
                     field("createdAt", &R::created_at), field("isDefault", &R::is_default));
}

struct BadgeCountsDto {
    std::uint64_t new_feed = 0;
    std::uint64_t new_engagement = 0;
    std::uint64_t unread_messages = 0;
    std::uint64_t new_reacts = 0;
    std::uint64_t new_comments = 0;
};
constexpr auto shape(tag<BadgeCountsDto>) {
    using R = BadgeCountsDto;
    return record<R>("BadgeCountsDto", field("newFeed", &R::new_feed), field("newEngagement", &R::new_engagement),
                     field("unreadMessages", &R::unread_messages), field("newReacts", &R::new_reacts),
                     field("newComments", &R::new_comments));
}

// The answer of get_seen_engagement (no record name; keys alphabetical).
struct SeenEngagement {
    std::uint32_t seen_comment_count = 0;
    std::uint32_t seen_react_count = 0;
};
constexpr auto shape(tag<SeenEngagement>) {
    using R = SeenEngagement;
    return object<R>("SeenEngagement", field("seenCommentCount", &R::seen_comment_count),
                     field("seenReactCount", &R::seen_react_count));
}

}  // namespace nimbrel::desktop::records
