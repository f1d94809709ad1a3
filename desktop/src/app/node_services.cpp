// start_after_bootstrap and the process's service settings.
#include "app/node_services.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "nimbrel/network/network.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/services.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto log() { return util::logger("desktop"); }

std::mutex settings_mutex;
node::ServiceSettings& settings_slot() {
    static node::ServiceSettings settings;
    return settings;
}

}  // namespace

void set_service_settings(node::ServiceSettings settings) {
    std::lock_guard lock(settings_mutex);
    settings_slot() = std::move(settings);
}

node::ServiceSettings service_settings() {
    std::lock_guard lock(settings_mutex);
    return settings_slot();
}

asio::awaitable<void> start_services(std::shared_ptr<node::Node> node) {
    auto starting = node::start_node_services(std::move(node), service_settings());
    co_await std::move(starting);
}

asio::awaitable<void> start_after_bootstrap(fs::path data_dir, std::shared_ptr<node::Node> node, Bootstrap bootstrap) {
    if (bootstrap) {
        std::string failure;
        try {
            auto running = bootstrap(node, data_dir);
            co_await std::move(running);
        } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "unknown error";
        }
        if (!failure.empty()) log()->warn("Background bootstrap failed error={}", failure);
    }
    const auto& flag = node->network->duplicate_detected;
    if (flag && flag->load()) {
        log()->warn("Duplicate identity detected \u2014 skipping sync tasks");
        co_return;
    }
    auto starting = start_services(std::move(node));
    co_await std::move(starting);
}

}  // namespace nimbrel::desktop::app
