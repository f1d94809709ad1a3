// Relay introductions: a node that cannot reach a peer asks another to
// introduce it. The node asked answers for itself when it is the target
// (and punches back to the requester), passes the request on to a connected
// target, or along a peer that reports the target among its neighbours.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/peer.hpp"

namespace nimbrel::handlers {

// Whether an address may be handed to a peer as a way to reach this node or
// another: not unspecified, loopback or link-local (fe80::/10), not
// 169.254/16, not the private block 172.16.0.0/12. The other private ranges
// (10/8, 192.168/16) pass: peers behind the same router use them.
bool is_usable_peer_addr(const types::SocketAddr& addr);

// The addresses a peer claims for itself as this node may dial them or hand
// them on: each one usable (loopback too when the peer itself came over
// loopback, a node on the same host), each once in canonical form, at most
// 16, the first named kept. The list is only a claim: unchecked, one message
// could make this node send to, or advertise, any number of addresses.
std::vector<std::string> claimed_addresses(const std::vector<std::string>& claimed, bool loopback_peer);

}  // namespace nimbrel::handlers
