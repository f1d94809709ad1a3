// The routing-diff snapshot: the node's N1 share (mesh peers, online social
// routes, sticky ids) and N2 share against the ones last announced, with the
// next sequence number. Taking one replaces the last announced shares.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"

namespace nimbrel::connection {

struct DiffSnapshot {
    std::vector<std::pair<NodeId, transport::Connection>> connections;
    std::vector<NodeId> n1_added;
    std::vector<NodeId> n1_removed;
    std::vector<NodeId> n2_added;
    std::vector<NodeId> n2_removed;
    NodeId node_id{};
    std::uint64_t seq = 0;
};

// On the locked manager; waits for one database connection. Never fails: a
// failed read contributes nothing to its share.
boost::asio::awaitable<DiffSnapshot> take_diff_snapshot(ConnectionManager& manager);

}  // namespace nimbrel::connection
