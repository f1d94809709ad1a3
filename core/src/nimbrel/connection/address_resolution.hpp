// Where a node can be reached: from what this node has stored (no traffic),
// and by asking, one after another, the mesh peers that report the node among
// their neighbours (direct reporters first, then those one hop further).
// Neither writes anything; neither holds the manager across a network wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/transport/endpoint.hpp"

namespace nimbrel::connection {

// Each reporter's answer is awaited this long.
inline constexpr std::chrono::milliseconds kReporterLimit{5'000};

// The peer's key with the first address of its peer record, else of its
// social route (whatever the route's status); none when neither has one or
// the id is no valid key. On the locked manager; never fails.
boost::asio::awaitable<std::optional<transport::EndpointAddr>> resolve_peer_addr_local(ConnectionManager& m,
                                                                                      const NodeId& peer);

// The target's address text: a connected target's record address (and
// nothing else); else its online route's first address; else the first
// reporter's answer (N2 reporters, then N3) that carries an address. Fails
// only on a failed database read.
boost::asio::awaitable<std::optional<std::string>> resolve_address_unlocked(const ManagerHandle& manager,
                                                                           const NodeId& target);

}  // namespace nimbrel::connection
