// The one start list of a node's background services: the accept loop, the
// pull, routing-diff and rebalance cycles, the growth and recovery loops,
// the social check-in and anchor registration cycles, the UPnP renewals, the
// HTTP server, the bootstrap connectivity check, replication and blob
// eviction, in that order. Every service is a task of the node (or of its
// network front) and ends when the node closes. One set per node: a second
// call for the same node starts nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/node/service_settings.hpp"

namespace nimbrel::node {

class Node;

// The services in the order start_node_services starts them, by name.
std::vector<std::string> service_order();

// Starts every service of the list for `node`, with the periods of
// `settings` (clamped). The second and later calls for one node do nothing
// but log "Node services already running" at debug. A closed node starts
// nothing.
boost::asio::awaitable<void> start_node_services(std::shared_ptr<Node> node, ServiceSettings settings = {});

}  // namespace nimbrel::node
