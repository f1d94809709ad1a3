// The client side of anchor registration: whether a peer is a known anchor,
// registering this node with an anchor it holds a link to (and, while this
// node's NAT filtering is unknown, having the anchor test it), and the
// filter test on its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/outbound.hpp"

namespace nimbrel::network {
class Network;
}

namespace nimbrel::network {

// Writing the registration, from opening its stream to its end.
inline constexpr std::chrono::seconds kAnchorRegisterLimit{10};

// A storage error reads as false.
boost::asio::awaitable<bool> is_anchor_peer(const Outbound& out, NodeId peer);

// The registration's address list: the advertised anchor address, then the
// UPnP address, then every address of the endpoint, each once.
std::vector<std::string> anchor_register_addresses(const transport::EndpointAddr& current,
                                                   const std::optional<SocketAddr>& upnp_external,
                                                   const std::optional<std::string>& advertised);

// Fails with "anchor peer not connected (mesh or session)" or the stream's
// error (then no filter test is made). A failed filter test is logged and
// does not fail the registration.
boost::asio::awaitable<void> send_anchor_register(const Outbound& out, NodeId anchor);

// Fails with "no connection to anchor", a wrong reply, or "NAT filter probe
// response timed out after 10s"; on success the manager holds the verdict.
boost::asio::awaitable<void> request_nat_filter_probe(const Outbound& out, NodeId anchor);

// The same over the network record.
boost::asio::awaitable<bool> is_anchor_peer(Network& net, NodeId peer);
boost::asio::awaitable<void> send_anchor_register(Network& net, NodeId anchor);
boost::asio::awaitable<void> request_nat_filter_probe(Network& net, NodeId anchor);

}  // namespace nimbrel::network
