// The author's signed deletion of a post, and two in-memory types of the same
// area: a circle as storage lists it, and the visibility of a follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::types {

struct DeleteRecord {
    PostId post_id{};
    NodeId author{};
    std::uint64_t timestamp_ms = 0;
    std::vector<std::uint8_t> signature;  // any length reads; verification judges it
    bool operator==(const DeleteRecord&) const = default;
};

struct Circle {
    std::string name;
    std::vector<NodeId> members;
    std::int64_t created_at = 0;
    bool operator==(const Circle&) const = default;
};

enum class FollowVisibility { Public, Private };

// The stored text: "public" or "private".
std::string_view to_text(FollowVisibility v);

constexpr auto json_record(json::tag<DeleteRecord>) {
    return json::record<DeleteRecord>("DeleteRecord",
        json::field("post_id", &DeleteRecord::post_id),
        json::field("author", &DeleteRecord::author),
        json::field("timestamp_ms", &DeleteRecord::timestamp_ms),
        json::field("signature", &DeleteRecord::signature));
}

}  // namespace nimbrel::types
