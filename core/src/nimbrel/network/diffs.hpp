// The routing diff: what changed in this node's N1 and N2 since the last
// one, written to every mesh link of the snapshot the actor hands out.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/network.hpp"

namespace nimbrel::network {

// The number of peers the diff was written to; 0, and nothing written,
// when nothing changed.
boost::asio::awaitable<std::size_t> broadcast_diff(const Network& net);

}  // namespace nimbrel::network
