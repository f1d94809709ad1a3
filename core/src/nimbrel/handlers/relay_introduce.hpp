// Relay introductions: a node that cannot reach a peer asks another to
// introduce it. The node asked answers for itself when it is the target
// (and punches back to the requester), passes the request on to a connected
// target, or along a peer that reports the target among its neighbours.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/peer.hpp"

namespace nimbrel::handlers {

// Whether an address may be handed to a peer as a way to reach this node or
// another: not unspecified, loopback or link-local (fe80::/10), not
// 169.254/16, not the private block 172.16.0.0/12. The other private ranges
// (10/8, 192.168/16) pass: peers behind the same router use them.
bool is_usable_peer_addr(const types::SocketAddr& addr);

}  // namespace nimbrel::handlers
