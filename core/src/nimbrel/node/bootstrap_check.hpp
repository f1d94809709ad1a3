// The bootstrap connectivity check: once a day (the first check a day after
// the start) the node asks whether the default anchor is still in reach,
// that is linked or reported by the neighbours in N2 or N3. When it is not,
// the node connects to it by node id, has the connection actor keep it as
// a sticky neighbour for a day, and connects directly to the peers it
// refers, dropping every outcome. A node without a default anchor, or that
// is the default anchor, checks nothing. Reports to the program log only.
#pragma once

#include <memory>

#include "nimbrel/node/service_settings.hpp"

namespace nimbrel::node {

class Node;

// Starts the check among the node's tasks: the first wait
// `settings.bootstrap_check_delay_secs`, the period
// `settings.bootstrap_check_period_secs` (clamped), the sticky time
// `settings.bootstrap_sticky_ms`, the anchor `settings.default_anchor`.
// False once the node is closing.
bool start_bootstrap_connectivity_check(const std::shared_ptr<Node>& node, const ServiceSettings& settings);

}  // namespace nimbrel::node
