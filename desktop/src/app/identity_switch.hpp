// The identity switch over the application's shared values: the identity
// manager (`idState`) is locked for the whole switch, the manager closes the
// running node and opens the chosen identity, that node's services start,
// and only then is it put into the node handle (`nodeState`, written after
// `idState` was taken). A command that took the old node before that moment
// finishes on it (closed).
//
// A failure never leaves the application without a running node where one
// can be had: when the chosen identity's node fails to open, the previous
// identity is opened again and installed with its services ("Reopened
// previous identity after a failed switch") and the original error is
// thrown; when the new node opened but a later write failed, the new node is
// installed with its services and the write's error is thrown. An unknown
// identity changes nothing.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "commands/injected.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::desktop::app {

// Returns the node now running.
boost::asio::awaitable<std::shared_ptr<node::Node>> switch_running_identity(commands::IdentityState& identities,
                                                                            NodeHandle& node_state,
                                                                            types::NodeId id);

}  // namespace nimbrel::desktop::app
