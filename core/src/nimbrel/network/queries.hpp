// Read-only questions about this node's links, answered by the connection
// actor: the mesh links, their number, and whether a peer has a mesh link
// or a session. An ended actor gives the empty answer, never an error.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/network/outbound.hpp"

namespace nimbrel::network {

// One entry per mesh link, in the manager's table order; sessions never.
boost::asio::awaitable<std::vector<connection::ConnectionInfo>> connection_info(const Outbound& out);
boost::asio::awaitable<std::size_t> connection_count(const Outbound& out);
boost::asio::awaitable<bool> is_peer_connected_or_session(const Outbound& out, NodeId peer);

}  // namespace nimbrel::network
