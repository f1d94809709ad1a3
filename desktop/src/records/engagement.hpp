// Result records of the reaction, comment, policy and direct-message slot
// commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace nimbrel::desktop::records {

struct ReactionDto {
    types::NodeId reactor{};
    std::string emoji;
    types::PostId post_id{};
    std::uint64_t timestamp_ms = 0;
    std::optional<std::string> encrypted_payload;
};
constexpr auto shape(tag<ReactionDto>) {
    using R = ReactionDto;
    return record<R>("ReactionDto", field("reactor", &R::reactor), field("emoji", &R::emoji),
                     field("postId", &R::post_id), field("timestampMs", &R::timestamp_ms),
                     field("encryptedPayload", &R::encrypted_payload));
}

struct CommentDto {
    types::NodeId author{};
    std::optional<std::string> author_name;
    types::PostId post_id{};
    std::string content;
    std::uint64_t timestamp_ms = 0;
};
constexpr auto shape(tag<CommentDto>) {
    using R = CommentDto;
    return record<R>("CommentDto", field("author", &R::author), field("authorName", &R::author_name),
                     field("postId", &R::post_id), field("content", &R::content),
                     field("timestampMs", &R::timestamp_ms));
}

// The permissions are written as the page reads them: the variant names in
// small letters ("followersonly", "authorblocklist").
struct CommentPolicyDto {
    types::CommentPermission allow_comments = types::CommentPermission::Public;
    types::ReactPermission allow_reacts = types::ReactPermission::Both;
    types::ModerationMode moderation = types::ModerationMode::AuthorBlocklist;
    std::vector<types::NodeId> blocklist;
};
constexpr auto shape(tag<CommentPolicyDto>) {
    using R = CommentPolicyDto;
    return record<R>("CommentPolicyDto", field("allowComments", &R::allow_comments),
                     field("allowReacts", &R::allow_reacts), field("moderation", &R::moderation),
                     field("blocklist", &R::blocklist));
}

struct ReceiptSlotDto {
    std::uint32_t slot_index = 0;
    std::optional<types::NodeId> node_id;
    std::string state;
    std::uint64_t timestamp_ms = 0;
    std::optional<std::string> emoji;
};
constexpr auto shape(tag<ReceiptSlotDto>) {
    using R = ReceiptSlotDto;
    return record<R>("ReceiptSlotDto", field("slotIndex", &R::slot_index), field("nodeId", &R::node_id),
                     field("state", &R::state), field("timestampMs", &R::timestamp_ms), field("emoji", &R::emoji));
}

struct CommentSlotDto {
    std::uint32_t slot_index = 0;
    types::NodeId author{};
    std::optional<std::string> author_name;
    std::uint64_t timestamp_ms = 0;
    std::string content;
};
constexpr auto shape(tag<CommentSlotDto>) {
    using R = CommentSlotDto;
    return record<R>("CommentSlotDto", field("slotIndex", &R::slot_index), field("author", &R::author),
                     field("authorName", &R::author_name), field("timestampMs", &R::timestamp_ms),
                     field("content", &R::content));
}

}  // namespace nimbrel::desktop::records
