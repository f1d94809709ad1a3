// Requests carried by a relay's pipe to a target that no path reaches: the
// relay that introduced us (and offered to carry traffic) opens a stream to
// the target and copies bytes both ways, and the target serves exactly one
// read-only request on it through its own dispatch. Nothing is registered as
// the target's session: every request asks the relay for a pipe of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/get_connection.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/pull.hpp"

namespace nimbrel::network {

// A pull from `target` through the relay of `offer`. Fails with "relay peer
// disconnected" when the relay has no mesh link any more, the relay's or the
// target's refusal ("relay at capacity", "target not connected to relay"),
// "session relay timed out", or the pull's own errors.
boost::asio::awaitable<PullSyncStats> pull_via_session_relay(const Network& net, RelayOffer offer, NodeId target);

}  // namespace nimbrel::network
