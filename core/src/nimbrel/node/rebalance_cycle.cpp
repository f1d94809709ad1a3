// The rebalance cycle's task.
#include "nimbrel/node/rebalance_cycle.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "nimbrel/network/rebalance.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// Takes the network and the timestamp by shared pointer instead of the whole node, so the running
// task keeps just those two alive.
asio::awaitable<void> run_rebalance_cycle(std::shared_ptr<network::Network> net,
                                          std::shared_ptr<std::atomic<std::uint64_t>> last_ms,
                                          std::uint64_t period_secs) {
    runtime::Interval timer(*net->clock, std::chrono::seconds(period_secs));
    for (;;) {
        auto ticking = timer.tick();
        co_await std::move(ticking);
        // Stamped before the pass, so the time is updated even when the pass then fails.
        last_ms->store(net->clock->now_ms());
        try {
            auto passing = network::rebalance(*net);
            co_await std::move(passing);
        } catch (const std::exception& e) {
            // Cancellation is passed on to end the task; any other error costs only this pass, and
            // the next tick tries again.
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Rebalance failed error={}", e.what());
        }
    }
}

}  // namespace

bool start_rebalance_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings) {
    // The loop uses the network's clock as well as its connections, so without a network there is
    // nothing to start.
    if (!node->network) return false;
    const ServiceSettings s = settings.clamped();
    return node->spawn(run_rebalance_cycle(node->network, node->rebalance_last_ms, s.rebalance_period_secs));
}

}  // namespace nimbrel::node
