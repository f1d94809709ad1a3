// The hourly budgets' refill and consumption.
#include "nimbrel/node/budgets.hpp"

#include "nimbrel/network/network.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

bool budget_refill_due(std::uint64_t now_ms, std::uint64_t last_refill_ms) {
    // The comparison guards the unsigned subtraction. With a last refill at 5000 and a clock set
    // back to 3000, the plain difference would wrap to a huge number and trigger a refill; here it
    // is 0.
    const std::uint64_t passed = now_ms > last_refill_ms ? now_ms - last_refill_ms : 0;
    return passed >= kBudgetRefillMs;
}

bool take_from_budget(std::atomic<std::uint64_t>& counter, std::uint64_t bytes) {
    std::uint64_t held = counter.load();
    for (;;) {
        if (held < bytes) return false;
        // On failure the exchange reloads `held` with the current value, so the check above runs
        // again before another try. That keeps the subtraction from going below zero when several
        // callers compete.
        if (counter.compare_exchange_weak(held, held - bytes)) return true;
    }
}

void maybe_reset_budgets(Node& node) {
    const std::uint64_t now = node.clock->now_ms();
    if (!budget_refill_due(now, node.budget_reset_ms->load())) return;
    // A node without a network front gets the amounts of the Available role.
    const types::DeviceRole role = node.network ? node.network->device_role : types::DeviceRole::Available;
    const Budgets b = budgets_for(role);
    // The counters are overwritten, not added to, so an unused allowance does not carry over into
    // the next hour.
    node.replication_budget->store(b.replication);
    node.delivery_budget->store(b.delivery);
    node.budget_reset_ms->store(now);
    util::logger("node")->debug("CDN budgets reset for new hour role={}", types::to_debug_text(role));
}

bool consume_delivery_budget(Node& node, std::uint64_t bytes) {
    maybe_reset_budgets(node);
    return take_from_budget(*node.delivery_budget, bytes);
}

std::uint64_t delivery_budget_remaining(Node& node) {
    maybe_reset_budgets(node);
    return node.delivery_budget->load();
}

bool consume_replication_budget(Node& node, std::uint64_t bytes) {
    maybe_reset_budgets(node);
    return take_from_budget(*node.replication_budget, bytes);
}

std::uint64_t replication_budget_remaining(Node& node) {
    maybe_reset_budgets(node);
    return node.replication_budget->load();
}

}  // namespace nimbrel::node
