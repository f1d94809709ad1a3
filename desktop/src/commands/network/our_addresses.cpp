#include "commands/network/our_addresses.hpp"

#include <algorithm>
#include <set>

#include "nimbrel/util/address_text.hpp"

namespace nimbrel::desktop::commands {

namespace {

std::string family_of(const types::SocketAddr& a) { return a.address().is_v6() ? "IPv6" : "IPv4"; }

records::AddressInfoDto entry(const types::SocketAddr& a, std::string_view status) {
    return {util::socket_address_text(a), family_of(a), std::string(status)};
}

bool listed(const std::vector<records::AddressInfoDto>& list, const std::string& text) {
    return std::any_of(list.begin(), list.end(), [&](const records::AddressInfoDto& e) { return e.addr == text; });
}

}  // namespace

std::string_view classify_addr(const types::SocketAddr& address, types::NatType nat, bool server, bool external) {
    if (server) return "Server";
    const auto ip = address.address();
    if (ip.is_v6()) {
        const auto b = ip.to_v6().to_bytes();
        if (b[0] == 0xFE || b[0] == 0xFF || ip.to_v6().is_loopback()) return "Link-local";
        return "Public";
    }
    const auto o = ip.to_v4().to_bytes();
    const bool lan = o[0] == 10 || o[0] == 127 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) ||
                     (o[0] == 192 && o[1] == 168) || (o[0] == 169 && o[1] == 254);
    if (lan) return "LAN";
    if (!external) return "Public";
    switch (nat) {
        case types::NatType::Public:
        case types::NatType::Easy: return "External · easy punch";
        case types::NatType::Hard: return "External · hard punch (scan)";
        default: return "External";
    }
}

bool is_unusable_addr(const types::SocketAddr& address) {
    const auto ip = address.address();
    if (ip.is_v6()) return ip.to_v6().is_unspecified() || ip.to_v6().is_loopback();
    return ip.to_v4().is_unspecified() || ip.to_v4().to_bytes()[0] == 127;
}

records::OurInfoDto assemble_our_info(const OurInfoInputs& in) {
    records::OurInfoDto out;
    out.node_id = in.node_id;
    out.nat_type = in.nat;
    out.device_role = in.device_role;
    out.upnp = in.upnp_external.has_value() || in.upnp_tcp_mapped;
    out.http_capable = in.upnp_tcp_mapped || in.public_v6 || in.server;
    out.http_addr = in.http_addr;

    std::set<std::string> bound_texts;
    for (const auto& a : in.bound) bound_texts.insert(util::socket_address_text(a));

    auto& list = out.addresses;
    for (const auto& a : in.bound) {
        if (is_unusable_addr(a)) continue;
        list.push_back(entry(a, classify_addr(a, in.nat, in.server, false)));
    }
    if (in.upnp_external && !listed(list, util::socket_address_text(*in.upnp_external))) {
        list.insert(list.begin(), entry(*in.upnp_external, "UPnP external"));
    }
    for (const auto& a : in.endpoint) {
        if (is_unusable_addr(a)) continue;
        const std::string text = util::socket_address_text(a);
        if (listed(list, text)) continue;
        list.push_back(entry(a, classify_addr(a, in.nat, in.server, bound_texts.count(text) == 0)));
    }
    if (in.observed && !listed(list, util::socket_address_text(*in.observed))) {
        list.insert(list.begin(), entry(*in.observed, classify_addr(*in.observed, in.nat, in.server, true)));
    }
    return out;
}

}  // namespace nimbrel::desktop::commands
