// Result records of the profile, people and circle commands, with the two
// objects without a record name (a resolved display and a circle profile).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace nimbrel::desktop::records {

struct PeerDto {
    types::NodeId node_id{};
    std::optional<std::string> display_name;
    std::vector<std::string> addresses;  // socket addresses in text form
    // list_follows: the introducer's id in hexadecimal; list_peers: its
    // name, else the first 12 digits of its id.
    std::optional<std::string> introduced_by;
    bool is_anchor = false;
    std::uint64_t last_seen = 0;
    std::string reach;  // "mesh", "n1", "n2", "n3", "known", or empty
    bool is_online = false;
    std::uint64_t last_activity_ms = 0;
};
constexpr auto shape(tag<PeerDto>) {
    using R = PeerDto;
    return record<R>("PeerDto", field("nodeId", &R::node_id), field("displayName", &R::display_name),
                     field("addresses", &R::addresses), field("introducedBy", &R::introduced_by),
                     field("isAnchor", &R::is_anchor), field("lastSeen", &R::last_seen), field("reach", &R::reach),
                     field("isOnline", &R::is_online), field("lastActivityMs", &R::last_activity_ms));
}

struct SuggestedPeerDto {
    types::NodeId node_id{};
    std::optional<std::string> display_name;
    std::vector<std::string> addresses;
    std::optional<std::string> introduced_by_name;
    bool is_anchor = false;
};
constexpr auto shape(tag<SuggestedPeerDto>) {
    using R = SuggestedPeerDto;
    return record<R>("SuggestedPeerDto", field("nodeId", &R::node_id), field("displayName", &R::display_name),
                     field("addresses", &R::addresses), field("introducedByName", &R::introduced_by_name),
                     field("isAnchor", &R::is_anchor));
}

struct CircleDto {
    std::string name;
    std::vector<types::NodeId> members;
    std::uint64_t created_at = 0;
};
constexpr auto shape(tag<CircleDto>) {
    using R = CircleDto;
    return record<R>("CircleDto", field("name", &R::name), field("members", &R::members),
                     field("createdAt", &R::created_at));
}

struct NodeInfoDto {
    types::NodeId node_id{};
    std::string connect_string;
    std::optional<std::string> display_name;
    bool has_profile = false;
    bool duplicate_detected = false;
    std::vector<types::NodeId> anchors;
};
constexpr auto shape(tag<NodeInfoDto>) {
    using R = NodeInfoDto;
    return record<R>("NodeInfoDto", field("nodeId", &R::node_id), field("connectString", &R::connect_string),
                     field("displayName", &R::display_name), field("hasProfile", &R::has_profile),
                     field("duplicateDetected", &R::duplicate_detected), field("anchors", &R::anchors));
}

struct ProfileDto {
    types::NodeId node_id{};
    std::string display_name;
    std::string bio;
    std::vector<types::NodeId> anchors;
};
constexpr auto shape(tag<ProfileDto>) {
    using R = ProfileDto;
    return record<R>("ProfileDto", field("nodeId", &R::node_id), field("displayName", &R::display_name),
                     field("bio", &R::bio), field("anchors", &R::anchors));
}

struct StatsDto {
    std::uint64_t post_count = 0;
    std::uint64_t peer_count = 0;
    std::uint64_t follow_count = 0;
};
constexpr auto shape(tag<StatsDto>) {
    using R = StatsDto;
    return record<R>("StatsDto", field("postCount", &R::post_count), field("peerCount", &R::peer_count),
                     field("followCount", &R::follow_count));
}

// The answer of resolve_display (no record name; keys alphabetical).
struct DisplayResolution {
    std::optional<types::BlobId> avatar_cid;
    std::string bio;
    std::string display_name;
};
constexpr auto shape(tag<DisplayResolution>) {
    using R = DisplayResolution;
    return object<R>("DisplayResolution", field("avatarCid", &R::avatar_cid), field("bio", &R::bio),
                     field("displayName", &R::display_name));
}

// The answer of set_circle_profile and get_circle_profile (no record name;
// keys alphabetical).
struct CircleProfileObject {
    std::optional<types::BlobId> avatar_cid;
    std::string bio;
    std::string circle_name;
    std::string display_name;
    std::uint64_t updated_at = 0;
};
constexpr auto shape(tag<CircleProfileObject>) {
    using R = CircleProfileObject;
    return object<R>("CircleProfileObject", field("avatarCid", &R::avatar_cid), field("bio", &R::bio),
                     field("circleName", &R::circle_name), field("displayName", &R::display_name),
                     field("updatedAt", &R::updated_at));
}

}  // namespace nimbrel::desktop::records
