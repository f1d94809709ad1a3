// The routing-diff cycle's task.
#include "nimbrel/node/diff_cycle.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "nimbrel/network/diffs.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// Holds only the network front, not the rest of the node.
asio::awaitable<void> run_diff_cycle(std::shared_ptr<network::Network> net, std::uint64_t interval_secs,
                                     std::uint64_t period) {
    runtime::Interval timer(*net->clock, std::chrono::seconds(interval_secs));
    std::uint64_t tick = 0;
    for (;;) {
        auto ticking = timer.tick();
        co_await std::move(ticking);
        // Counted before the test, so the first tick is 1. A tick of 0 would pass as a full-state
        // tick, since 0 % period is 0.
        ++tick;
        if (is_full_state_tick(tick, period)) {
            auto sending = network::broadcast_full_state(*net);
            const std::size_t count = co_await std::move(sending);
            if (count > 0) log()->info("Full N1/N2 state broadcast (4h cycle) count={}", count);
            // Skips the diff on this tick, even when the full state reached no one and the count
            // is 0.
            continue;
        }
        auto sending = network::broadcast_diff(*net);
        const std::size_t count = co_await std::move(sending);
        if (count > 0) log()->debug("Broadcast routing diff count={}", count);
    }
}

}  // namespace

std::uint64_t full_state_period(std::uint64_t interval_secs, std::uint64_t span_secs) {
    // The inner max prevents a division by zero, the outer one a period of 0 when the span is
    // shorter than the interval. With 120 s and 14400 s the period is 120 ticks; with 120 s and 60
    // s the quotient 0 becomes 1, so every tick sends the full state.
    return std::max<std::uint64_t>(1, span_secs / std::max<std::uint64_t>(1, interval_secs));
}

// The zero test must come first, as it guards the modulo. With period 3, ticks 3, 6 and 9 match.
bool is_full_state_tick(std::uint64_t tick, std::uint64_t period) { return period != 0 && tick % period == 0; }

bool start_diff_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings) {
    if (!node->network) return false;
    // Interval and period both come from this one clamped copy, so they always fit together.
    const ServiceSettings s = settings.clamped();
    return node->spawn(
        run_diff_cycle(node->network, s.diff_interval_secs, full_state_period(s.diff_interval_secs, s.full_state_span_secs)));
}

}  // namespace nimbrel::node
