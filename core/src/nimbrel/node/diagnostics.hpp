// What the diagnostics read of a node: the most recent activity entries and
// the start times of the latest rebalance and anchor-registration passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nimbrel/activity/activity_log.hpp"

namespace nimbrel::node {

class Node;

// Copies of the last min(n, held) activity events, oldest first; waits for
// the log's lock. None for a node without a log.
std::vector<activity::ActivityEvent> get_activity_log(const Node& node, std::size_t n);

struct TimerState {
    std::uint64_t rebalance_last_ms = 0;
    std::uint64_t anchor_register_last_ms = 0;
    bool operator==(const TimerState&) const = default;
};

// Both 0 until the cycle's first pass.
TimerState timer_state(const Node& node);

}  // namespace nimbrel::node
