// A pushed per-circle profile, applied only when the sending node is its
// author: stored readable when this node holds the circle's group key and
// seed for the epoch, encrypted otherwise, removed when it decrypts to nothing
// (the author deleted it); never over a newer one, and an unreadable one never
// over a readable one. Then, applied or not, passed on to
// the node's other mesh peers, but only the first time this node sees it,
// and only after the manager's lock is released.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/handlers/push_seen.hpp"
#include "nimbrel/protocol/push.hpp"
#include "nimbrel/transport/connection.hpp"

namespace nimbrel::handlers {

// On the locked manager: stores the profile and returns the connections of
// every mesh peer but the sender. Storage failures are dropped.
boost::asio::awaitable<std::vector<transport::Connection>> apply_circle_profile_update(
    connection::ConnectionManager& manager, const types::NodeId& sender,
    const protocol::CircleProfileUpdatePayload& payload);

// The whole case: applies the update under the lock, then passes it on when
// it is new to `relayed`. Never fails.
boost::asio::awaitable<void> handle_circle_profile_update(const connection::ManagerHandle& manager,
                                                          const types::NodeId& sender,
                                                          const protocol::CircleProfileUpdatePayload& payload,
                                                          RelayDigests& relayed);

}  // namespace nimbrel::handlers
