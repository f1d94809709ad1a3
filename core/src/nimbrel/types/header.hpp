// A post's engagement header (reactions, comments, policy, thread splits and
// the encrypted slots of a direct message), and the in-memory records read out
// of its slots. "prior_author" is the one key left out when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/engagement.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/policy.hpp"

namespace nimbrel::types {

struct BlobHeader {
    PostId post_id{};
    NodeId author{};
    std::vector<Reaction> reactions;
    std::vector<InlineComment> comments;
    CommentPolicy policy;
    std::uint64_t updated_at = 0;
    std::vector<PostId> thread_splits;
    std::vector<std::vector<std::uint8_t>> receipt_slots;
    std::vector<std::vector<std::uint8_t>> comment_slots;
    std::optional<NodeId> prior_author;  // set only on a post taken over by an import
    bool operator==(const BlobHeader&) const = default;
};

// A new header for a post that has none: empty lists, the default policy.
inline BlobHeader new_blob_header(const PostId& post_id, const NodeId& author, std::uint64_t updated_at) {
    BlobHeader h;
    h.post_id = post_id;
    h.author = author;
    h.updated_at = updated_at;
    return h;
}

// A post continuing a thread, and the post it continues.
struct ThreadMeta {
    PostId post_id{};
    PostId parent_post_id{};
    bool operator==(const ThreadMeta&) const = default;
};

enum class ReceiptState : std::uint8_t { Empty = 0, Delivered = 1, Seen = 2, Reacted = 3 };

// "empty", "delivered", "seen", "reacted".
std::string_view to_text(ReceiptState v);
// The state byte of a slot; any unknown byte is Empty.
ReceiptState receipt_state_from_byte(std::uint8_t b);

struct CommentSlotData {
    std::uint32_t slot_index = 0;
    NodeId author{};
    std::uint64_t timestamp_ms = 0;
    std::string content;
    bool operator==(const CommentSlotData&) const = default;
};

struct ReceiptSlotData {
    std::uint32_t slot_index = 0;
    std::optional<NodeId> participant;  // absent beyond the participant list
    ReceiptState state = ReceiptState::Empty;
    std::uint64_t timestamp_ms = 0;
    std::optional<std::string> emoji;
    bool operator==(const ReceiptSlotData&) const = default;
};

constexpr auto json_record(json::tag<BlobHeader>) {
    return json::record<BlobHeader>("BlobHeader",
        json::field("post_id", &BlobHeader::post_id),
        json::field("author", &BlobHeader::author),
        json::field("reactions", &BlobHeader::reactions),
        json::field("comments", &BlobHeader::comments),
        json::field("policy", &BlobHeader::policy),
        json::field("updated_at", &BlobHeader::updated_at),
        json::field("thread_splits", &BlobHeader::thread_splits).with_default(),
        json::field("receipt_slots", &BlobHeader::receipt_slots).with_default(),
        json::field("comment_slots", &BlobHeader::comment_slots).with_default(),
        json::field("prior_author", &BlobHeader::prior_author).omit_when_none());
}

}  // namespace nimbrel::types
