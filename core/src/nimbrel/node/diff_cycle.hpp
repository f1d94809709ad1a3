// The routing-diff cycle: at every tick the node reports to its mesh peers
// what changed in its N1 and N2 since the last report; every full-state
// period (the span divided by the interval, in ticks) it sends its whole N1
// and N2 instead, and no diff on that tick.
#pragma once

#include <cstdint>
#include <memory>

#include "nimbrel/node/service_settings.hpp"

namespace nimbrel::node {

class Node;

// The number of ticks between two full states: span ÷ interval, at least 1
// (an interval of 0 counts as 1 s).
std::uint64_t full_state_period(std::uint64_t interval_secs, std::uint64_t span_secs);

// Whether tick `tick` (the first tick is 1) sends the full state.
bool is_full_state_tick(std::uint64_t tick, std::uint64_t period);

// Starts the cycle among the node's tasks with `settings.diff_interval_secs`
// and `settings.full_state_span_secs` (clamped); false once the node is closing.
bool start_diff_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings);

}  // namespace nimbrel::node
