// The starters of the two UPnP renewal tasks: the UDP mapping of the QUIC
// port, and the TCP mapping of the HTTP port on the same ports. Each renews
// every half lease of the UDP mapping; a lease of 0 renews nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "nimbrel/upnp/mapping.hpp"

namespace nimbrel::node {

class Node;

// max(1, lease ÷ 2) seconds; none for a lease of 0.
std::optional<std::uint64_t> renewal_period_secs(std::uint32_t lease_secs);

// The period of each renewal task, none where that task does not start: the
// UDP one needs the mapping, the TCP one the mapping and the TCP mapping.
struct UpnpRenewalPlan {
    std::optional<std::uint64_t> udp_period_secs;
    std::optional<std::uint64_t> tcp_period_secs;
    bool operator==(const UpnpRenewalPlan&) const = default;
};
UpnpRenewalPlan plan_upnp_renewals(const std::optional<upnp::UpnpMapping>& mapping, bool tcp_mapped);

// Each starts its task among the network front's tasks; false when it
// starts none.
bool start_upnp_renewal_cycle(const std::shared_ptr<Node>& node);
bool start_upnp_tcp_renewal_cycle(const std::shared_ptr<Node>& node);

}  // namespace nimbrel::node
