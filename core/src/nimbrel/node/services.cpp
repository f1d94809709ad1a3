// start_node_services: the steps in their order, each a starter of its own.
#include "nimbrel/node/services.hpp"

#include <functional>
#include <utility>

#include "nimbrel/node/anchor_cycle.hpp"
#include "nimbrel/node/bootstrap_check.hpp"
#include "nimbrel/node/cache_size.hpp"
#include "nimbrel/node/checkin_cycle.hpp"
#include "nimbrel/node/diff_cycle.hpp"
#include "nimbrel/node/eviction.hpp"
#include "nimbrel/node/http_start.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/pull_cycle.hpp"
#include "nimbrel/node/rebalance_cycle.hpp"
#include "nimbrel/node/recovery.hpp"
#include "nimbrel/node/replication.hpp"
#include "nimbrel/node/upnp_renewal.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

using Starter = std::function<asio::awaitable<void>(const std::shared_ptr<Node>&, const ServiceSettings&)>;

// One entry of the start list. The starter returns an awaitable even where starting is immediate,
// so steps that must wait and steps that need not run through the same loop.
struct Step {
    const char* name;
    Starter start;
};

// Each step starts its service or, where the service does not apply to the
// node (no UPnP mapping, not reachable over TCP, no default anchor), nothing.
const std::vector<Step>& steps() {
    // Built on the first call and then shared by all nodes. The lambdas capture nothing and get
    // the node and settings as arguments, so this static list keeps no node alive. The position in
    // the list is the start order.
    static const std::vector<Step> list = {
        {"accept loop",
         [](const std::shared_ptr<Node>& node, const ServiceSettings&) -> asio::awaitable<void> {
             node->start_accept_loop();
             co_return;
         }},
        {"pull cycle",
         [](const std::shared_ptr<Node>& node, const ServiceSettings& s) -> asio::awaitable<void> {
             start_pull_cycle(node, s);
             co_return;
         }},
        {"diff cycle",
         [](const std::shared_ptr<Node>& node, const ServiceSettings& s) -> asio::awaitable<void> {
             start_diff_cycle(node, s);
             co_return;
         }},
        {"rebalance cycle",
         [](const std::shared_ptr<Node>& node, const ServiceSettings& s) -> asio::awaitable<void> {
             start_rebalance_cycle(node, s);
             co_return;
         }},
        {"growth loop",
         [](const std::shared_ptr<Node>& node, const ServiceSettings&) -> asio::awaitable<void> {
             // Starting the growth loop is itself asynchronous, so the steps after it wait until
             // this start has finished.
             auto starting = node->start_growth_loop();
             co_await std::move(starting);
         }},
        {"recovery loop",
         [](const std::shared_ptr<Node>& node, const ServiceSettings& s) -> asio::awaitable<void> {
             start_recovery_loop(node, s);
             co_return;
         }},
        {"social checkin cycle",
         [](const std::shared_ptr<Node>& node, const ServiceSettings& s) -> asio::awaitable<void> {
             start_social_checkin_cycle(node, s);
             co_return;
         }},
        {"anchor register cycle",
         [](const std::shared_ptr<Node>& node, const ServiceSettings& s) -> asio::awaitable<void> {
             start_anchor_register_cycle(node, s);
             co_return;
         }},
        {"upnp renewal",
         [](const std::shared_ptr<Node>& node, const ServiceSettings&) -> asio::awaitable<void> {
             start_upnp_renewal_cycle(node);
             co_return;
         }},
        {"upnp tcp renewal",
         [](const std::shared_ptr<Node>& node, const ServiceSettings&) -> asio::awaitable<void> {
             start_upnp_tcp_renewal_cycle(node);
             co_return;
         }},
        {"http server",
         [](const std::shared_ptr<Node>& node, const ServiceSettings& s) -> asio::awaitable<void> {
             start_http_server(node, s.http_accept_loop);
             co_return;
         }},
        {"bootstrap connectivity check",
         [](const std::shared_ptr<Node>& node, const ServiceSettings& s) -> asio::awaitable<void> {
             start_bootstrap_connectivity_check(node, s);
             co_return;
         }},
        {"replication cycle",
         [](const std::shared_ptr<Node>& node, const ServiceSettings& s) -> asio::awaitable<void> {
             // The returned bool, false once the node is closing, is dropped; start_node_services
             // makes its own check before the next step.
             start_replication_cycle(node, s);
             co_return;
         }},
        {"eviction cycle",
         [](const std::shared_ptr<Node>& node, const ServiceSettings& s) -> asio::awaitable<void> {
             // The budget is read from storage before the cycle starts because the cycle takes it
             // as an argument. If the read throws, eviction is not started and the error leaves
             // start_node_services; being last, this step holds back no other service.
             auto reading = read_cache_size_bytes(*node->storage);
             const std::uint64_t budget = co_await std::move(reading);
             start_eviction_cycle(node, s, budget);
         }},
    };
    return list;
}

}  // namespace

// The names come from the list that drives the start, so the reported order cannot drift from the
// real one.
std::vector<std::string> service_order() {
    std::vector<std::string> names;
    for (const auto& s : steps()) names.emplace_back(s.name);
    return names;
}

asio::awaitable<void> start_node_services(std::shared_ptr<Node> node, ServiceSettings settings) {
    // The exchange sets the flag and reads its old value in one step, so of two concurrent calls
    // just one goes on. The flag is not reset here, even when the start stops early or a step
    // throws: a later call then starts none of the remaining services.
    if (node->services_started.exchange(true)) {
        log()->debug("Node services already running");
        co_return;
    }
    const ServiceSettings clamped = settings.clamped();
    for (const auto& step : steps()) {
        // Checked before each step, not once, because a step may suspend and the node may close
        // meanwhile. Services already started are left to end with the node.
        if (node->tasks->stopped()) co_return;
        // The starters take references to the node and the clamped settings. Both live in this
        // coroutine's frame and each step is awaited before the next, so the references stay valid
        // while a step is suspended.
        auto starting = step.start(node, clamped);
        co_await std::move(starting);
    }
}

}  // namespace nimbrel::node
