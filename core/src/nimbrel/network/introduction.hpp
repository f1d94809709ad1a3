// A link to a target this node cannot dial: a mesh neighbour that knows the
// target (the introducer) introduces us, we punch through both NATs to the
// addresses it returns, and keep the punched connection as a session or,
// when a mesh link is asked for and the target accepts the initial
// exchange, as a local mesh link. A target refusing the mesh still leaves
// a session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/outbound.hpp"
#include "nimbrel/transport/connection.hpp"

namespace nimbrel::network {

// Fails with "cannot introduce to self", "introduction timed out",
// "introduction failed: {}", "introduction rejected: {}", "hole punch failed
// after 30s", or (mesh asked) the exchange's error or "mesh refused: slots
// full". Succeeds at once when the target already has a mesh link.
boost::asio::awaitable<void> connect_via_introduction_inner(const Outbound& out, NodeId target, NodeId introducer,
                                                            bool as_mesh);

// The same, always ending in a session.
boost::asio::awaitable<void> connect_via_introduction(const Outbound& out, NodeId target, NodeId introducer);

// Makes a freshly punched connection a mesh link after a successful initial
// exchange; a refusal keeps it as a session and fails with "mesh refused:
// slots full". Fails with "cannot mesh with self" for our own id.
boost::asio::awaitable<void> register_as_mesh(const Outbound& out, transport::Connection conn, NodeId peer);

}  // namespace nimbrel::network
