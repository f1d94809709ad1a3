// The routing diff: what changed in this node's N1 and N2 since the last
// one, written to every mesh link of the snapshot the actor hands out; and
// the full state (every N1 peer and the whole N2 share) sent instead of a
// diff now and then.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/network.hpp"

namespace nimbrel::network {

// The number of peers the diff was written to; 0, and nothing written,
// when nothing changed.
boost::asio::awaitable<std::size_t> broadcast_diff(const Network& net);

// The full state: N1 the connected mesh peers, N2 this node's share (none
// when it cannot be read), both removed lists empty, with the sequence of a
// fresh snapshot, which also makes the current sets the next diff's
// baseline (the sequence moves on even when nothing is sent). Nothing is
// sent when both lists are empty. Each link of the snapshot gets the push
// limit; a link that fails is passed over. The number of peers reached.
boost::asio::awaitable<std::size_t> broadcast_full_state(const Network& net);

}  // namespace nimbrel::network
