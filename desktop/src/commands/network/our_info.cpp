// get_our_info and get_activity_log: how this node can be reached, and the
// activity log of its background work with the timer state of the
// rebalance and anchor-registration cycles. Both read only and never fail.
#include <cstdint>
#include <utility>
#include <vector>

#include "commands/binder.hpp"
#include "commands/network/our_addresses.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/diagnostics.hpp"
#include "nimbrel/node/node.hpp"

namespace nimbrel::desktop::commands {

namespace {

namespace asio = boost::asio;

// The periods with which the node's services start these two cycles.
constexpr std::uint64_t kRebalanceIntervalSecs = 600;
constexpr std::uint64_t kAnchorRegisterIntervalSecs = 600;
constexpr std::size_t kActivityEntries = 200;

asio::awaitable<records::OurInfoDto> get_our_info(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    network::Network& net = *node->network;
    connection::ConnHandle conn = net.conn_handle;

    OurInfoInputs in;
    auto asking_nat = conn.nat_type();
    in.nat = co_await std::move(asking_nat);
    in.node_id = net.node_id;
    in.server = net.bind_addr.has_value();
    in.upnp_external = net.upnp_external();
    in.upnp_tcp_mapped = net.upnp_tcp_mapped;
    in.public_v6 = net.has_public_v6;
    in.bound = net.bound_sockets();
    const auto own = net.endpoint_addr();
    in.endpoint.assign(own.direct_addresses.begin(), own.direct_addresses.end());
    in.device_role = net.device_role;
    in.http_addr = net.http_addr();
    auto asking_observed = conn.observed_external_addr();
    in.observed = co_await std::move(asking_observed);
    co_return assemble_our_info(in);
}

asio::awaitable<records::ActivityLogDto> get_activity_log(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    records::ActivityLogDto out;
    for (auto& e : node::get_activity_log(*node, kActivityEntries)) {
        out.events.push_back({e.timestamp_ms, e.level, e.category, std::move(e.message), e.peer});
    }
    const node::TimerState timers = node::timer_state(*node);
    out.rebalance_last_ms = timers.rebalance_last_ms;
    out.anchor_register_last_ms = timers.anchor_register_last_ms;
    out.rebalance_interval_secs = kRebalanceIntervalSecs;
    out.anchor_register_interval_secs = kAnchorRegisterIntervalSecs;
    co_return out;
}

const Linked bound_get_our_info("get_our_info", &get_our_info);
const Linked bound_get_activity_log("get_activity_log", &get_activity_log);

}  // namespace

}  // namespace nimbrel::desktop::commands
