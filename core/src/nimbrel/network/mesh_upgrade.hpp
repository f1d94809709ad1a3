// The server side of a peer's request to turn its inbound connection into a
// mesh link: offered to the connection manager, then either the accept side
// of the initial exchange (a mesh link) or, with the mesh full, a refusal
// that names another peer to try, the connection kept as a session. Both
// stream halves are consumed on every path.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::network {

class Network;

// Writing the refusal and finishing its stream.
inline constexpr std::chrono::milliseconds kRefusalWriteLimit{10'000};

// True when the connection is now a mesh link, whose stream loop the caller
// runs next; false when it was refused (the connection stays a session) or
// the exchange failed (its mesh entry is removed if it still holds this
// connection). `stream` has had its type byte read.
boost::asio::awaitable<bool> try_mesh_upgrade(Network& net, transport::Connection conn, types::NodeId peer,
                                              types::SocketAddr remote, protocol::BiStream stream);

}  // namespace nimbrel::network
