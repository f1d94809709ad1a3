// Fetching one post from a holder through the connection actor, which runs
// the fetch as a task of its own (a slow holder never holds up the actor)
// and hands on only the post asked for, its id verified against its bytes.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/network.hpp"
#include "nimbrel/protocol/sync.hpp"

namespace nimbrel::network {

// None when the holder does not have the post (or answered with another);
// fails with "actor dropped" or the actor's own error.
boost::asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(const Network& net, NodeId holder,
                                                                     types::PostId post_id);

}  // namespace nimbrel::network
