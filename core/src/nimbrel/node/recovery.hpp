// The recovery loop: when the connection layer signals that the mesh is
// empty, the node waits a settle time (a burst of signals then makes one
// pass, and at most one more waits), and works through its anchors: the
// known anchors, else the peers flagged as anchors. Each one is reconnected
// unless already linked, registered with and asked for referrals; every
// referred peer is connected directly, else by one punched session through
// that anchor. Steps are entered in the activity log (category Recovery)
// when its lock is free, and written to the program log.
#pragma once

#include <memory>

#include "nimbrel/node/service_settings.hpp"

namespace nimbrel::node {

class Node;

// Starts the loop among the node's tasks, registering its signal with the
// connection actor; `settings.recovery_settle_ms` is the settle. A later
// start for the same node replaces the signal, and the earlier loop ends.
// False once the node is closing.
bool start_recovery_loop(const std::shared_ptr<Node>& node, const ServiceSettings& settings);

}  // namespace nimbrel::node
