// A mesh peer's report of how its rings changed, written into this node's
// second and third rings through that peer. The whole application runs
// under the manager's lock, so the mesh table that filters the report
// cannot change while its rows are written.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/protocol/mesh.hpp"

namespace nimbrel::handlers {

// Fails with the database's error when a ring write fails; the rows written
// before it stay, and nothing after it runs (no growth signal).
boost::asio::awaitable<void> handle_node_list_update(const connection::ManagerHandle& manager,
                                                     const types::NodeId& sender,
                                                     const protocol::NodeListUpdatePayload& update);

}  // namespace nimbrel::handlers
