// What a replication pass offers and to whom, decided without I/O: the
// cut-off of the own posts it looks at, which of them it offers (those fewer
// than two peers are known to hold, newest first, at most 20), each peer's
// score from its stored role and cache pressure, and the target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/protocol/replication.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

inline constexpr std::uint64_t kReplicationWindowMs = 259'200'000;
inline constexpr std::size_t kReplicationMaxPosts = 20;
inline constexpr std::uint8_t kReplicationPriority = 128;

// now - window, 0 when the window reaches back past the epoch.
std::uint64_t replication_cutoff(std::uint64_t now_ms, std::uint64_t window_ms);

// One own post of the window, as the pass read it.
struct OwnPost {
    types::PostId id{};
    std::uint64_t timestamp_ms = 0;
    // None when the count could not be read.
    std::optional<std::uint32_t> holders;
};

// The ids to offer: posts with a known holder count below 2, newest first
// (equal times in the order given), at most kReplicationMaxPosts.
std::vector<types::PostId> replication_offer(std::vector<OwnPost> posts);

// One connected peer with what is stored about it (none: no value or a
// failed read).
struct PeerFacts {
    types::NodeId id{};
    std::optional<std::string> role;
    std::optional<std::uint8_t> cache_pressure;
};

// The cache pressure (128 when unknown) plus 100 for "intermittent", 200 for
// "persistent", 300 for any other role or none.
std::uint16_t replication_peer_score(const std::optional<std::string>& role, std::optional<std::uint8_t> pressure);

// The highest-scoring peer other than `self`, the later one among equals;
// none when no other peer is connected.
std::optional<types::NodeId> replication_target(const std::vector<PeerFacts>& peers, const types::NodeId& self);

protocol::ReplicationRequestPayload replication_request(std::vector<types::PostId> offer);

}  // namespace nimbrel::node
