// Questions about peers that the manager answers from its tables and the
// stored neighbour reports: relay candidates for a target, the anchor's
// referrals, a redirect for a refused peer, the address advertised as an
// anchor, and the application of a peer's routing diff. All on the locked
// manager; the asynchronous ones wait only for the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/mesh.hpp"

namespace nimbrel::connection {

struct RelayCandidate {
    NodeId peer{};
    std::uint8_t hop = 0;  // 0: preferred tree or N2 reporter; 1: N3 reporter
    bool operator==(const RelayCandidate&) const = default;
};

// At most 3, in the order found, no repeats. Never fails.
boost::asio::awaitable<std::vector<RelayCandidate>> find_relays_for(ConnectionManager& manager, const NodeId& target);

// At most `max_count`; changes the referral table.
std::vector<protocol::AnchorReferral> pick_referrals(ConnectionManager& manager, const NodeId& requester,
                                                     std::size_t max_count);

// A connected peer with one stored address, or none. Never fails.
boost::asio::awaitable<std::optional<types::PeerWithAddress>> pick_random_redirect_peer(ConnectionManager& manager,
                                                                                         const NodeId& refused);

std::optional<std::string> build_anchor_advertised_addr(const ConnectionManager& manager);

// The number of neighbour entries applied, or the database's error.
boost::asio::awaitable<std::uint64_t> process_routing_diff(ConnectionManager& manager, const NodeId& reporter,
                                                           const protocol::NodeListUpdatePayload& update);

}  // namespace nimbrel::connection
