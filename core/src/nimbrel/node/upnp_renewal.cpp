/*
 * Turns the UDP mapping's lease into renewal periods and starts the renewal tasks with them. Both
 * starters compute the plan afresh from the network's current mapping state, and each uses its own
 * half.
 */
#include "nimbrel/node/upnp_renewal.hpp"

#include <algorithm>

#include "nimbrel/network/network.hpp"
#include "nimbrel/node/node.hpp"

namespace nimbrel::node {

std::optional<std::uint64_t> renewal_period_secs(std::uint32_t lease_secs) {
    if (lease_secs == 0) return std::nullopt;
    // Integer division: 3600 gives 1800 and 3 gives 1, while a lease of 1 would give 0 and is
    // lifted to 1.
    return std::max<std::uint64_t>(1, lease_secs / 2);
}

UpnpRenewalPlan plan_upnp_renewals(const std::optional<upnp::UpnpMapping>& mapping, bool tcp_mapped) {
    UpnpRenewalPlan plan;
    if (!mapping) return plan;
    plan.udp_period_secs = renewal_period_secs(mapping->lease_secs);
    if (tcp_mapped) plan.tcp_period_secs = plan.udp_period_secs;
    return plan;
}

bool start_upnp_renewal_cycle(const std::shared_ptr<Node>& node) {
    // The null check comes first since `net` is bound from this pointer below.
    if (!node->network || node->tasks->stopped()) return false;
    network::Network& net = *node->network;
    const auto plan = plan_upnp_renewals(net.upnp_mapping, net.upnp_tcp_mapped);
    return plan.udp_period_secs && net.start_udp_renewal(*plan.udp_period_secs);
}

bool start_upnp_tcp_renewal_cycle(const std::shared_ptr<Node>& node) {
    if (!node->network || node->tasks->stopped()) return false;
    network::Network& net = *node->network;
    const auto plan = plan_upnp_renewals(net.upnp_mapping, net.upnp_tcp_mapped);
    return plan.tcp_period_secs && net.start_tcp_renewal(*plan.tcp_period_secs);
}

}  // namespace nimbrel::node
