// Routing facts a peer pushes: a socially related node reachable again at
// new addresses, a socially related node gone, and a peer that now holds a
// copy of a post it fetched from this node. Only routes this node already
// keeps are changed; a claim about a node is taken only from a sender with
// the standing to make it. Database failures are dropped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/protocol/post_fetch.hpp"

namespace nimbrel::handlers {

// Reconnect notices go to watchers over mesh links only, so the update is
// taken from a mesh peer (or from the node it names itself); from anyone
// else it is ignored and logged at debug.
boost::asio::awaitable<void> handle_social_address_update(const connection::ManagerHandle& manager,
                                                          const types::NodeId& sender,
                                                          const protocol::SocialAddressUpdatePayload& payload);

// Only the node itself can say that it went away.
boost::asio::awaitable<void> handle_social_disconnect_notice(const connection::ManagerHandle& manager,
                                                             const types::NodeId& sender,
                                                             const protocol::SocialDisconnectNoticePayload& payload);

// Records the sender as a holder of the post ("sent"), stored here or not.
boost::asio::awaitable<void> handle_post_downstream_register(const connection::ManagerHandle& manager,
                                                             const types::NodeId& sender,
                                                             const protocol::PostDownstreamRegisterPayload& payload);

}  // namespace nimbrel::handlers
