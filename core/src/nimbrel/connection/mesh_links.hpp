// Getting a mesh link up and taking it down: the dial, the registration of
// an established connection in the mesh table with the stored network state
// and the reconnect watchers' notices, and the disconnection with its
// clean-up of the peer's neighbour reports. Registration and disconnection
// run on the locked manager, swallow storage and send errors, and never
// start a stream loop (the caller that registers a link does).
#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/transport/endpoint.hpp"

namespace nimbrel::connection {

// A reconnect watcher's notice is sent while the manager is locked: each
// gets this long, and all of one registration together no longer than the
// second limit, so that a stalled watcher cannot hold the manager up.
inline constexpr std::chrono::milliseconds kWatcherNoticeLimit{2'000};
inline constexpr std::chrono::milliseconds kWatcherNoticesLimit{5'000};

// Dials `addr` from `endpoint` with the peer protocol; fails after 15 s on
// `clock` with "connect timed out (15s)", or with "connect failed: " and the
// transport's reason. Touches no manager state.
boost::asio::awaitable<transport::Connection> connect_to_unlocked(runtime::Clock& clock, transport::Endpoint endpoint,
                                                                  transport::EndpointAddr addr);

// Enters `conn` into the mesh table (replacing any entry of the peer), then
// records the peer (`addresses`, those it was reached at, put before its
// stored ones as peer_addresses.hpp says), its mesh row and its social route's
// connection, and tells the peer's reconnect watchers that have a mesh link
// where it is.
boost::asio::awaitable<void> register_connection(ConnectionManager& m, const NodeId& peer, transport::Connection conn,
                                                 std::vector<SocketAddr> addresses, PeerSlotKind slot_kind);

// The same, only when the peer has no mesh entry; otherwise `conn` is let go.
boost::asio::awaitable<void> register_new_connection(ConnectionManager& m, const NodeId& peer,
                                                     transport::Connection conn, std::vector<SocketAddr> addresses,
                                                     PeerSlotKind slot_kind);

// Forgets the peer's mesh entry (whether or not it has one), its reported
// neighbours and its mesh row, marks its route disconnected, and wakes the
// growth loop (and the recovery loop when the mesh is empty).
boost::asio::awaitable<void> disconnect_peer(ConnectionManager& m, const NodeId& peer);

}  // namespace nimbrel::connection
