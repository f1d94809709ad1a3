// The outbound operations over the network record itself: each takes the
// view its work reads (outbound.hpp) from the record and runs on it.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/relay.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/transport/endpoint.hpp"

namespace nimbrel::network {

// A view of `net` for one call; its activity entries go through the record.
Outbound outbound_of(Network& net);

boost::asio::awaitable<transport::Connection> get_connection(Network& net, NodeId target);
boost::asio::awaitable<void> connect_to_peer(Network& net, NodeId peer, transport::EndpointAddr address);
boost::asio::awaitable<void> connect_via_introduction_inner(Network& net, NodeId target, NodeId introducer,
                                                            bool as_mesh);
boost::asio::awaitable<void> connect_via_introduction(Network& net, NodeId target, NodeId introducer);
boost::asio::awaitable<void> register_as_mesh(Network& net, transport::Connection conn, NodeId peer);
boost::asio::awaitable<protocol::RelayIntroduceResultPayload> send_relay_introduce_standalone(Network& net,
                                                                                              NodeId relay,
                                                                                              NodeId target,
                                                                                              std::uint8_t ttl);
boost::asio::awaitable<void> connect_to_anchor(Network& net, NodeId anchor, transport::EndpointAddr address);
boost::asio::awaitable<std::vector<protocol::AnchorReferral>> request_anchor_referrals(Network& net, NodeId anchor);
boost::asio::awaitable<std::vector<connection::ConnectionInfo>> connection_info(Network& net);
boost::asio::awaitable<std::size_t> connection_count(Network& net);
boost::asio::awaitable<bool> is_peer_connected_or_session(Network& net, NodeId peer);

}  // namespace nimbrel::network
