// Records about other nodes and the user's posting personas. PeerWithAddress
// is the compact wire form of "how to reach a node" (keys "n" and "a", the id
// as hex text, checked by its user, not here); the others are in-memory rows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/network.hpp"

namespace nimbrel::types {

using SocketAddr = boost::asio::ip::udp::endpoint;

struct PeerWithAddress {
    std::string n;               // node id as 64 lowercase hex digits (any text reads)
    std::vector<std::string> a;  // socket address texts
    bool operator==(const PeerWithAddress&) const = default;
};

// A posting persona. secret_seed is the Ed25519 seed: written only into the
// backup archive, never to a log or a page record.
struct PostingIdentity {
    NodeId node_id{};
    std::array<std::uint8_t, 32> secret_seed{};
    std::string display_name;
    std::uint64_t created_at = 0;
    bool operator==(const PostingIdentity&) const = default;
};

struct GossipPeerInfo {
    NodeId node_id{};
    bool is_anchor = false;
    bool operator==(const GossipPeerInfo&) const = default;
};

// What a worm search found: the node (its id as found), its addresses, the
// peer that reported it, and how fresh the report is.
struct WormResult {
    NodeId node_id{};
    std::vector<std::string> addresses;
    NodeId reporter{};
    std::uint64_t freshness_ms = 0;
    std::optional<NodeId> post_holder;  // a content search's holder of the post
    std::optional<NodeId> blob_holder;  // and of the blob
    bool operator==(const WormResult&) const = default;
};

struct PeerRecord {
    NodeId node_id{};
    std::vector<SocketAddr> addresses;
    std::int64_t last_seen = 0;
    std::optional<NodeId> introduced_by;
    bool is_anchor = false;
    std::int64_t first_seen = 0;
    bool operator==(const PeerRecord&) const = default;
};

struct SocialRouteEntry {
    NodeId node_id{};
    std::vector<SocketAddr> addresses;
    std::vector<PeerWithAddress> peer_addresses;
    SocialRelation relation = SocialRelation::Follow;
    SocialStatus status = SocialStatus::Online;
    std::int64_t last_connected_ms = 0;
    std::int64_t last_seen_ms = 0;
    ReachMethod reach_method = ReachMethod::Direct;
    std::vector<NodeId> preferred_tree;
    bool operator==(const SocialRouteEntry&) const = default;
};

struct NatProfile {
    NatMapping mapping = NatMapping::Unknown;
    NatFiltering filtering = NatFiltering::Unknown;
    bool operator==(const NatProfile&) const = default;
};

constexpr auto json_record(json::tag<PeerWithAddress>) {
    return json::record<PeerWithAddress>("PeerWithAddress",
        json::field("n", &PeerWithAddress::n),
        json::field("a", &PeerWithAddress::a));
}

constexpr auto json_record(json::tag<PostingIdentity>) {
    return json::record<PostingIdentity>("PostingIdentity",
        json::field("node_id", &PostingIdentity::node_id),
        json::field("secret_seed", &PostingIdentity::secret_seed),
        json::field("display_name", &PostingIdentity::display_name),
        json::field("created_at", &PostingIdentity::created_at));
}

constexpr auto json_record(json::tag<GossipPeerInfo>) {
    return json::record<GossipPeerInfo>("GossipPeerInfo",
        json::field("node_id", &GossipPeerInfo::node_id),
        json::field("is_anchor", &GossipPeerInfo::is_anchor));
}

constexpr auto json_record(json::tag<WormResult>) {
    return json::record<WormResult>("WormResult",
        json::field("node_id", &WormResult::node_id),
        json::field("addresses", &WormResult::addresses),
        json::field("reporter", &WormResult::reporter),
        json::field("freshness_ms", &WormResult::freshness_ms),
        json::field("post_holder", &WormResult::post_holder).omit_when_none(),
        json::field("blob_holder", &WormResult::blob_holder).omit_when_none());
}

}  // namespace nimbrel::types
