// Worm lookups and content searches: where is a node (or who holds a post or
// blob) when this node does not know itself. In order: a needle among the
// mesh peers, a needle in the N2/N3 reports, every mesh peer asked at once
// (500 ms), then the wide peers their answers recommend, dialled and asked
// with one hop of forwarding allowed (1.5 s); 3 s for the whole search. Each
// search runs in a task of its own on a snapshot, never under the manager's
// lock; a lookup that finds nothing keeps the target quiet for 5 minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/conn_command.hpp"
#include "nimbrel/connection/worm_context.hpp"
#include "nimbrel/connection/worm_exchange.hpp"
#include "nimbrel/protocol/worm.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::connection {

inline constexpr std::uint64_t kWormCooldownMs = 300'000;
inline constexpr std::size_t kMaxNeedlePeers = 10;
inline constexpr std::chrono::milliseconds kWormSearchLimit{3'000};
inline constexpr std::chrono::milliseconds kWormFanOutLimit{500};
inline constexpr std::chrono::milliseconds kWormBloomLimit{1'500};

using WormOutcome = std::optional<types::WormResult>;

// What one search carries from step to step.
struct WormSearch {
    NodeId target{};
    protocol::RequestId worm_id{};
    std::vector<NodeId> recent_peers;  // at most 10
    std::vector<NodeId> visited;
    std::vector<NodeId> needles;  // the target, then the recent peers
    std::optional<types::PostId> post_id;
    std::optional<types::BlobId> blob_id;

    protocol::WormQueryPayload query(std::uint8_t ttl) const;
};

// A fresh search for `target` from this node, its recent peers read from the
// stored profile.
boost::asio::awaitable<WormSearch> new_worm_search(const WormContext& ctx, const NodeId& target,
                                                   std::optional<types::PostId> post_id,
                                                   std::optional<types::BlobId> blob_id);

// None when nothing was found; fails only when the cooldown cannot be read.
boost::asio::awaitable<WormOutcome> worm_lookup_unlocked(WormContext ctx, NodeId target);
// Never fails: a failure or the time running out is logged and gives none.
boost::asio::awaitable<WormOutcome> content_search_unlocked(WormContext ctx, NodeId target,
                                                            std::optional<types::PostId> post_id,
                                                            std::optional<types::BlobId> blob_id);

boost::asio::awaitable<WormOutcome> worm_cascade_unlocked(const WormContext& ctx, const WormSearch& search);

// Dials each recommended wide peer that is neither this node nor a mesh
// peer (once per node id) and asks it; the first positive answer wins and
// the other exchanges are aborted. The dialled connections are dropped.
boost::asio::awaitable<WormOutcome> bloom_to_wide_peers_unlocked(const WormContext& ctx,
                                                                 std::vector<WideReferral> referrals,
                                                                 protocol::WormQueryPayload query);

// The actor's side: takes the snapshot, runs the search and answers
// `reply` (also when it fails or is cancelled). The actor runs it as one of
// its exchanges, which end with it.
boost::asio::awaitable<void> run_worm_lookup(const ManagerHandle& manager, AddressResolver resolve,
                                             const NodeId& target, Reply<WormOutcome> reply);
boost::asio::awaitable<void> run_content_search(const ManagerHandle& manager, AddressResolver resolve,
                                                const NodeId& target, std::optional<types::PostId> post_id,
                                                std::optional<types::BlobId> blob_id, Reply<WormOutcome> reply);

}  // namespace nimbrel::connection
