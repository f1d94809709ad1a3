// The rebalance cycle: every period (the first pass at once) the node
// stamps the pass's start in rebalance_last_ms and runs one rebalance pass
// of its network front. A failed pass is logged at debug; the cycle goes on.
#pragma once

#include <memory>

#include "nimbrel/node/service_settings.hpp"

namespace nimbrel::node {

class Node;

// Starts the cycle among the node's tasks with
// `settings.rebalance_period_secs` (clamped); false once the node is closing.
bool start_rebalance_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings);

}  // namespace nimbrel::node
