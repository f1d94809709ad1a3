// Signed reactions and comments on a post. Tombstones (deleted_at set) travel
// like live records; a reaction's signature may be empty (rows keep none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::types {

// Plain value types for reactions and comments, each paired with a json_record that fixes its JSON
// keys. Equality covers all fields, signature and deleted_at included, so a tombstone never equals
// the live record it replaces.
struct Reaction {
    NodeId reactor{};
    std::string emoji;
    PostId post_id{};
    std::uint64_t timestamp_ms = 0;
    std::optional<std::string> encrypted_payload;  // private reactions only (base64)
    std::optional<std::uint64_t> deleted_at;
    std::vector<std::uint8_t> signature;
    bool operator==(const Reaction&) const = default;
};

// ref_post_id is optional and separate from post_id, which is always present.
struct InlineComment {
    NodeId author{};
    PostId post_id{};
    std::string content;
    std::uint64_t timestamp_ms = 0;
    std::vector<std::uint8_t> signature;
    std::optional<std::uint64_t> deleted_at;
    std::optional<PostId> ref_post_id;
    bool operator==(const InlineComment&) const = default;
};

// The two optionals and signature are marked with_default, so input lacking those keys still
// reads, with the optionals unset and the signature empty.
constexpr auto json_record(json::tag<Reaction>) {
    return json::record<Reaction>("Reaction",
        json::field("reactor", &Reaction::reactor),
        json::field("emoji", &Reaction::emoji),
        json::field("post_id", &Reaction::post_id),
        json::field("timestamp_ms", &Reaction::timestamp_ms),
        json::field("encrypted_payload", &Reaction::encrypted_payload).with_default(),
        json::field("deleted_at", &Reaction::deleted_at).with_default(),
        json::field("signature", &Reaction::signature).with_default());
}

// Unlike in Reaction, signature has no default here: a comment has to bring the key, and only
// deleted_at and ref_post_id may be missing.
constexpr auto json_record(json::tag<InlineComment>) {
    return json::record<InlineComment>("InlineComment",
        json::field("author", &InlineComment::author),
        json::field("post_id", &InlineComment::post_id),
        json::field("content", &InlineComment::content),
        json::field("timestamp_ms", &InlineComment::timestamp_ms),
        json::field("signature", &InlineComment::signature),
        json::field("deleted_at", &InlineComment::deleted_at).with_default(),
        json::field("ref_post_id", &InlineComment::ref_post_id).with_default());
}

}  // namespace nimbrel::types
