// A connection to any node known by its id, for one request or one push:
// its mesh link, else its session, else a direct dial at its locally known
// address, else introductions through up to three relays, each followed by
// a hole punch. Never makes a mesh link and never runs the initial exchange;
// a punched connection is also kept as a session, a dialled one by nobody
// but the caller.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/outbound.hpp"
#include "nimbrel/transport/connection.hpp"

namespace nimbrel::network {

// Around the whole direct dial (mesh dials get longer).
inline constexpr std::chrono::seconds kDirectDialLimit{5};

// Fails only with "cannot reach peer {} (no direct path and no relay
// candidates)" or "cannot reach peer {} (direct unreachable, {} relay
// candidates exhausted)".
boost::asio::awaitable<transport::Connection> get_connection(const Outbound& out, NodeId target);

}  // namespace nimbrel::network
