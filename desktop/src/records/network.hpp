// Result records of the network, anchor and diagnostics commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace nimbrel::desktop::records {

struct ConnectionDto {
    types::NodeId node_id{};
    std::optional<std::string> display_name;
    types::PeerSlotKind slot_kind = types::PeerSlotKind::Wide;  // written "Preferred", "Local", "Wide"
    std::uint64_t connected_at = 0;
};
constexpr auto shape(tag<ConnectionDto>) {
    using R = ConnectionDto;
    return record<R>("ConnectionDto", field("nodeId", &R::node_id), field("displayName", &R::display_name),
                     field("slotKind", &R::slot_kind), field("connectedAt", &R::connected_at));
}

struct KnownAnchorDto {
    types::NodeId node_id{};
    std::optional<std::string> display_name;
    std::vector<std::string> addresses;
};
constexpr auto shape(tag<KnownAnchorDto>) {
    using R = KnownAnchorDto;
    return record<R>("KnownAnchorDto", field("nodeId", &R::node_id), field("displayName", &R::display_name),
                     field("addresses", &R::addresses));
}

struct WormResultDto {
    types::NodeId node_id{};
    std::vector<std::string> addresses;
    types::NodeId reporter{};
    std::uint64_t freshness_ms = 0;
    std::optional<types::NodeId> found_via;
};
constexpr auto shape(tag<WormResultDto>) {
    using R = WormResultDto;
    return record<R>("WormResultDto", field("nodeId", &R::node_id), field("addresses", &R::addresses),
                     field("reporter", &R::reporter), field("freshnessMs", &R::freshness_ms),
                     field("foundVia", &R::found_via));
}

struct SocialRouteDto {
    types::NodeId node_id{};
    std::optional<std::string> display_name;
    std::vector<std::string> addresses;
    std::uint64_t peer_count = 0;
    types::SocialRelation relation = types::SocialRelation::Follow;
    types::SocialStatus status = types::SocialStatus::Disconnected;
    std::uint64_t last_connected_ms = 0;
    std::uint64_t last_seen_ms = 0;
    types::ReachMethod reach_method = types::ReachMethod::Direct;
};
constexpr auto shape(tag<SocialRouteDto>) {
    using R = SocialRouteDto;
    return record<R>("SocialRouteDto", field("nodeId", &R::node_id), field("displayName", &R::display_name),
                     field("addresses", &R::addresses), field("peerCount", &R::peer_count),
                     field("relation", &R::relation), field("status", &R::status),
                     field("lastConnectedMs", &R::last_connected_ms), field("lastSeenMs", &R::last_seen_ms),
                     field("reachMethod", &R::reach_method));
}

struct AddressInfoDto {
    std::string addr;
    std::string family;  // "IPv4" or "IPv6"
    std::string status;  // "Public", "Link-local", "LAN", "Server", "UPnP external", "External", ...
};
constexpr auto shape(tag<AddressInfoDto>) {
    using R = AddressInfoDto;
    return record<R>("AddressInfoDto", field("addr", &R::addr), field("family", &R::family),
                     field("status", &R::status));
}

struct OurInfoDto {
    types::NodeId node_id{};
    std::vector<AddressInfoDto> addresses;
    types::NatType nat_type = types::NatType::Unknown;              // written "public" ... "unknown"
    types::DeviceRole device_role = types::DeviceRole::Intermittent;  // written "Intermittent" ...
    bool upnp = false;
    bool http_capable = false;
    std::optional<std::string> http_addr;
};
constexpr auto shape(tag<OurInfoDto>) {
    using R = OurInfoDto;
    return record<R>("OurInfoDto", field("nodeId", &R::node_id), field("addresses", &R::addresses),
                     field("natType", &R::nat_type), field("deviceRole", &R::device_role), field("upnp", &R::upnp),
                     field("httpCapable", &R::http_capable), field("httpAddr", &R::http_addr));
}

struct ActivityEventDto {
    std::uint64_t timestamp_ms = 0;
    activity::ActivityLevel level = activity::ActivityLevel::Info;              // written "info" ...
    activity::ActivityCategory category = activity::ActivityCategory::Connection;  // written "growth" ...
    std::string message;
    std::optional<types::NodeId> peer_id;
};
constexpr auto shape(tag<ActivityEventDto>) {
    using R = ActivityEventDto;
    return record<R>("ActivityEventDto", field("timestampMs", &R::timestamp_ms), field("level", &R::level),
                     field("category", &R::category), field("message", &R::message), field("peerId", &R::peer_id));
}

struct ActivityLogDto {
    std::vector<ActivityEventDto> events;
    std::uint64_t rebalance_last_ms = 0;
    std::uint64_t rebalance_interval_secs = 0;
    std::uint64_t anchor_register_last_ms = 0;
    std::uint64_t anchor_register_interval_secs = 0;
};
constexpr auto shape(tag<ActivityLogDto>) {
    using R = ActivityLogDto;
    return record<R>("ActivityLogDto", field("events", &R::events), field("rebalanceLastMs", &R::rebalance_last_ms),
                     field("rebalanceIntervalSecs", &R::rebalance_interval_secs),
                     field("anchorRegisterLastMs", &R::anchor_register_last_ms),
                     field("anchorRegisterIntervalSecs", &R::anchor_register_interval_secs));
}

struct RedundancyInfoDto {
    std::uint64_t total = 0;
    std::uint64_t zero_replicas = 0;
    std::uint64_t one_replica = 0;
    std::uint64_t two_plus_replicas = 0;
};
constexpr auto shape(tag<RedundancyInfoDto>) {
    using R = RedundancyInfoDto;
    return record<R>("RedundancyInfoDto", field("total", &R::total), field("zeroReplicas", &R::zero_replicas),
                     field("oneReplica", &R::one_replica), field("twoPlusReplicas", &R::two_plus_replicas));
}

struct NetworkSummaryDto {
    std::uint64_t preferred_count = 0;
    std::uint64_t local_count = 0;
    std::uint64_t wide_count = 0;
    std::uint64_t total_connections = 0;
    std::uint64_t n2_distinct = 0;
    std::uint64_t n3_distinct = 0;
    bool has_public_v6 = false;
    bool has_public_v4 = false;
    bool has_upnp = false;
};
constexpr auto shape(tag<NetworkSummaryDto>) {
    using R = NetworkSummaryDto;
    return record<R>("NetworkSummaryDto", field("preferredCount", &R::preferred_count),
                     field("localCount", &R::local_count), field("wideCount", &R::wide_count),
                     field("totalConnections", &R::total_connections), field("n2Distinct", &R::n2_distinct),
                     field("n3Distinct", &R::n3_distinct), field("hasPublicV6", &R::has_public_v6),
                     field("hasPublicV4", &R::has_public_v4), field("hasUpnp", &R::has_upnp));
}

}  // namespace nimbrel::desktop::records
