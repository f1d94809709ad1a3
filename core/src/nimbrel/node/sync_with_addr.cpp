/*
 * Connects to a peer and pulls from it as two awaited steps in a row, so a failed connect means no
 * pull and no log line.
 */
#include "nimbrel/node/sync_with_addr.hpp"

#include <utility>

#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

asio::awaitable<void> sync_with_addr(Node& node, transport::EndpointAddr address) {
    // Copied out first because `address` is moved into the connect, while the id is still needed
    // for the pull and the log.
    const types::NodeId peer = address.node_id;
    auto connecting = network::connect_to_peer(*node.network, peer, std::move(address));
    co_await std::move(connecting);
    connection::ConnHandle handle = node.network->conn_handle;
    auto pulling = handle.pull_from_peer(peer);
    const auto stats = co_await std::move(pulling);
    util::logger("node")->info("Sync complete peer={} posts={}", types::id_to_hex(peer), stats.new_posts);
}

}  // namespace nimbrel::node
