// The node's hourly byte allowances for replication and for serving content:
// refilled to the device role's amounts (budgets_for) once an hour has
// passed since the last refill, and taken from with compare-and-exchange, so
// that callers at once never take more than a counter holds. Nothing calls
// these yet: the counters keep the values the node was opened with.
#pragma once

#include <atomic>
#include <cstdint>

namespace nimbrel::node {

class Node;

inline constexpr std::uint64_t kBudgetRefillMs = 3'600'000;

// True once `now_ms` is at least an hour after `last_refill_ms` (a
// refill time in the future counts as just now).
bool budget_refill_due(std::uint64_t now_ms, std::uint64_t last_refill_ms);

// Takes `bytes` from the counter when it holds at least that many; else
// leaves it as it is and returns false.
bool take_from_budget(std::atomic<std::uint64_t>& counter, std::uint64_t bytes);

// Refills both counters to the role of the node's network front when due,
// logging "CDN budgets reset for new hour" at debug.
void maybe_reset_budgets(Node& node);

// Each runs the refill first.
bool consume_delivery_budget(Node& node, std::uint64_t bytes);
std::uint64_t delivery_budget_remaining(Node& node);
bool consume_replication_budget(Node& node, std::uint64_t bytes);
std::uint64_t replication_budget_remaining(Node& node);

}  // namespace nimbrel::node
