// How this node can be reached, as the diagnostics show it: the label of one
// address, and the address list with its flags, built from what the network
// front and the connection actor report. Both are pure, so every rule of the
// order and of the labels is checked without a network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"
#include "records/network.hpp"

namespace nimbrel::desktop::commands {

// "Server" for every address of a fixed-bind node; IPv6: "Link-local" for
// fe00::/7 (link-local and multicast) and ::1, else "Public"; IPv4: "LAN" for
// the private, loopback and link-local blocks, else "Public" when not
// external, else the external label of the NAT type.
std::string_view classify_addr(const types::SocketAddr& address, types::NatType nat, bool server, bool external);

// 0.0.0.0, 127.0.0.0/8, :: and ::1.
bool is_unusable_addr(const types::SocketAddr& address);

// What get_our_info reads, each as its source gave it.
struct OurInfoInputs {
    types::NodeId node_id{};
    types::NatType nat = types::NatType::Unknown;
    // The fixed bind address was given.
    bool server = false;
    std::optional<types::SocketAddr> upnp_external;
    bool upnp_tcp_mapped = false;
    bool public_v6 = false;
    std::vector<types::SocketAddr> bound;
    // The endpoint's direct addresses, in its order.
    std::vector<types::SocketAddr> endpoint;
    std::optional<types::SocketAddr> observed;
    types::DeviceRole device_role = types::DeviceRole::Available;
    std::optional<std::string> http_addr;
};

// The list's order: the observed address (when new), the UPnP external
// address (when new), the usable bound sockets, then the new endpoint
// addresses; "new" compares the address texts.
records::OurInfoDto assemble_our_info(const OurInfoInputs& in);

}  // namespace nimbrel::desktop::commands
