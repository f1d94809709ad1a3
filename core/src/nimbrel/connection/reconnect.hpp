// The one reconnect attempt after a mesh link was lost: after a wait that
// grows per peer (MeshStreams::start_reconnect),
// one direct dial to the peer's known address; a link it makes takes a local
// slot and gets a stream loop of its own, a failed dial wakes the growth
// loop. Never retries and never tries another address.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/stream_loop.hpp"

namespace nimbrel::connection {

boost::asio::awaitable<void> auto_reconnect(std::shared_ptr<MeshStreams> mesh, NodeId peer, SocketAddr target,
                                            std::chrono::milliseconds delay);

}  // namespace nimbrel::connection
