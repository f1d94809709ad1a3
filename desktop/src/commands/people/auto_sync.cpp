#include "commands/people/auto_sync.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "nimbrel/node/node.hpp"
#include "nimbrel/node/sync_with.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop::commands::people {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kAutoSyncLimit{15};

asio::awaitable<void> follow_auto_sync(std::shared_ptr<node::Node> node, types::NodeId target) {
    auto clock = node->clock;
    bool done = false;
    try {
        auto syncing = node::sync_with(node, target);
        auto limited = runtime::timeout(*clock, kAutoSyncLimit, std::move(syncing));
        done = co_await std::move(limited);
        if (!done) util::logger("desktop")->debug("Auto-sync after follow timed out (15s)");
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        util::logger("desktop")->debug("Auto-sync after follow failed error={}", e.what());
    }
}

bool spawn_follow_auto_sync(std::shared_ptr<node::Node> node, types::NodeId target) {
    node::Node& running = *node;
    return running.spawn(follow_auto_sync(std::move(node), target));
}

}  // namespace nimbrel::desktop::commands::people
