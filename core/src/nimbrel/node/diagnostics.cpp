/*
 * Copies diagnostic readings out of a node without changing it; a node without an activity log
 * yields an empty list.
 */
#include "nimbrel/node/diagnostics.hpp"

#include "nimbrel/node/node.hpp"

namespace nimbrel::node {

std::vector<activity::ActivityEvent> get_activity_log(const Node& node, std::size_t n) {
    if (!node.activity_log) return {};
    return node.activity_log->recent(n);
}

TimerState timer_state(const Node& node) {
    // Two separate loads, so the pair may mix values from slightly different moments.
    return {node.rebalance_last_ms->load(), node.anchor_register_last_ms->load()};
}

}  // namespace nimbrel::node
