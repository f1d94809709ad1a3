// The social check-in cycle: every period (the first pass at once) the node
// checks in, one after another and oldest first, with every node whose
// social route has not been seen for a whole period, and stores what each
// answers about itself (its addresses and the peers near it, both bounded)
// when the answer names that node. Failures go to the program log at debug.
#pragma once

#include <memory>

#include "nimbrel/node/service_settings.hpp"

namespace nimbrel::node {

class Node;

// Starts the cycle among the node's tasks with
// `settings.social_checkin_period_secs` (clamped); false once the node is
// closing.
bool start_social_checkin_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings);

}  // namespace nimbrel::node
