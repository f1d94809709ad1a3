// Slot upkeep: one pass that drops dead and idle mesh links, prunes stale
// neighbour reports, brings preferred peers back and plans which dropped
// peers to dial again; the actor's serving of that plan; and the ranking of
// N2 nodes as candidates for local slots. The pass itself dials nobody.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/endpoint.hpp"

namespace nimbrel::connection {

class ActorServices;

struct DialPlanEntry {
    NodeId peer{};
    transport::EndpointAddr addr;
    std::string addr_text;
    PeerSlotKind slot_kind = PeerSlotKind::Local;
};

struct RebalanceResult {
    std::vector<NodeId> connected;  // always empty when the pass returns
    std::vector<DialPlanEntry> plan;
};

struct ScoredCandidate {
    NodeId node_id{};
    double score = 0.0;
    bool operator==(const ScoredCandidate&) const = default;
};

// How long the upkeep waits on a peer. The pass runs on the locked manager,
// so each of its network waits is bounded: a disconnection, one address
// request, and all the address requests of one resolution together. The
// dials and registrations of the plan are bounded too, since the actor
// serves nothing else meanwhile.
inline constexpr std::chrono::milliseconds kLockedStepLimit{10'000};
inline constexpr std::chrono::milliseconds kAddressRequestLimit{5'000};
inline constexpr std::chrono::milliseconds kResolveBudget{10'000};
inline constexpr std::chrono::milliseconds kDialLimit{15'000};

// On the locked manager; drops links through `services`. Fails only when
// pruning the neighbour reports fails.
boost::asio::awaitable<RebalanceResult> rebalance_slots(ConnectionManager& manager, ActorServices& services);

// On the locked manager; highest score first; a database error gives none.
boost::asio::awaitable<std::vector<ScoredCandidate>> score_n2_candidates(ConnectionManager& manager);

// A step of the pass: the target's address text from the mesh, the routes
// and the reporters' answers, or none. The reporters are asked until
// `deadline`; without one, for `kResolveBudget` from now. The pass's own
// resolutions share one budget, so however many dropped peers lack an
// address, the locked pass waits on reporters for `kResolveBudget` in all.
boost::asio::awaitable<std::optional<std::string>> resolve_address(ConnectionManager& manager, const NodeId& target);
boost::asio::awaitable<std::optional<std::string>> resolve_address(ConnectionManager& manager, const NodeId& target,
                                                                   runtime::Clock::Instant deadline);

// The actor's serving of the rebalance command: the pass under the lock,
// then the plan dialled without it, no dial started or lasting past `limit`
// from the start; a peer whose dial failed is marked unreachable. The peers
// connected, in plan order.
inline constexpr std::chrono::milliseconds kRebalanceCommandLimit{30'000};
boost::asio::awaitable<std::vector<NodeId>> serve_rebalance_slots(
    const ManagerHandle& manager, ActorServices& services, std::chrono::milliseconds limit = kRebalanceCommandLimit);

}  // namespace nimbrel::connection
