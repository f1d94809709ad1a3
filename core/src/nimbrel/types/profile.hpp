// A node's public profile and its per-circle profiles. What a node sends to
// peers is always sanitized_for_network_broadcast() of its own profile: name,
// bio and avatar reach others only in signed profile posts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::types {

struct PublicProfile {
    NodeId node_id{};
    std::string display_name;
    std::string bio;
    std::uint64_t updated_at = 0;
    std::vector<NodeId> anchors;
    std::vector<NodeId> recent_peers;
    std::vector<NodeId> preferred_peers;
    bool public_visible = true;
    std::optional<BlobId> avatar_cid;
    bool operator==(const PublicProfile&) const = default;
};

struct CircleProfile {
    NodeId author{};
    std::string circle_name;
    std::string display_name;
    std::string bio;
    std::optional<BlobId> avatar_cid;
    std::uint64_t updated_at = 0;
    bool operator==(const CircleProfile&) const = default;
};

// The copy sent to peers: same id, time, lists and visibility flag; empty name
// and bio; no avatar. The source is left unchanged.
PublicProfile sanitized_for_network_broadcast(const PublicProfile& profile);

// The profile as an in-memory JSON value (the archive's profiles.json); its
// keys come out sorted when the value is printed. Never hashed or signed.
nlohmann::json to_json_value(const PublicProfile& profile);

constexpr auto json_record(json::tag<PublicProfile>) {
    return json::record<PublicProfile>("PublicProfile",
        json::field("node_id", &PublicProfile::node_id),
        json::field("display_name", &PublicProfile::display_name),
        json::field("bio", &PublicProfile::bio).with_default(),
        json::field("updated_at", &PublicProfile::updated_at),
        json::field("anchors", &PublicProfile::anchors).with_default(),
        json::field("recent_peers", &PublicProfile::recent_peers).with_default(),
        json::field("preferred_peers", &PublicProfile::preferred_peers).with_default(),
        json::field("public_visible", &PublicProfile::public_visible).with_default([] { return true; }),
        json::field("avatar_cid", &PublicProfile::avatar_cid).with_default());
}

constexpr auto json_record(json::tag<CircleProfile>) {
    return json::record<CircleProfile>("CircleProfile",
        json::field("author", &CircleProfile::author),
        json::field("circle_name", &CircleProfile::circle_name),
        json::field("display_name", &CircleProfile::display_name),
        json::field("bio", &CircleProfile::bio),
        json::field("avatar_cid", &CircleProfile::avatar_cid),
        json::field("updated_at", &CircleProfile::updated_at));
}

}  // namespace nimbrel::types
