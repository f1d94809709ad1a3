// The routable and advertised address rules.
#include "nimbrel/network/addresses.hpp"

#include <algorithm>

#include "nimbrel/util/address_text.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

bool is_link_local_v6(const asio::ip::address_v6& v6) {
    auto b = v6.to_bytes();
    // The /10 prefix covers the first byte whole and the top two bits of the second, which the
    // mask 0xc0 keeps: febf gives 0xbf & 0xc0 = 0x80 and matches, while fec0 gives 0xc0 and does
    // not.
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool in_172_16_12(const asio::ip::address_v4::bytes_type& b) { return b[0] == 172 && b[1] >= 16 && b[1] <= 31; }

}  // namespace

bool is_publicly_routable(const asio::ip::address& address) {
    if (address.is_v4()) {
        auto v4 = address.to_v4();
        auto b = v4.to_bytes();
        if (v4.is_unspecified() || v4 == asio::ip::address_v4::broadcast()) return false;
        if (b[0] == 10 || b[0] == 127) return false;
        if (b[0] == 169 && b[1] == 254) return false;
        if (in_172_16_12(b)) return false;
        if (b[0] == 192 && b[1] == 168) return false;
        return true;
    }
    // An asio address holds either IPv4 or IPv6, so to_v6 cannot throw here. An IPv4-mapped
    // address is judged by the IPv6 rules; it meets the IPv4 rules above only after
    // canonical_remote has unwrapped it.
    auto v6 = address.to_v6();
    return !(v6.is_unspecified() || v6.is_loopback() || is_link_local_v6(v6));
}

bool is_publicly_routable(const asio::ip::udp::endpoint& address) { return is_publicly_routable(address.address()); }

bool is_advertisable(const asio::ip::address& address) {
    if (address.is_v4()) {
        auto v4 = address.to_v4();
        auto b = v4.to_bytes();
        if (b[0] == 127 || v4.is_unspecified()) return false;
        if (b[0] == 169 && b[1] == 254) return false;
        if (in_172_16_12(b)) return false;
        return true;
    }
    auto v6 = address.to_v6();
    return !(v6.is_unspecified() || v6.is_loopback() || is_link_local_v6(v6));
}

std::vector<std::string> advertised_addresses(const std::optional<asio::ip::udp::endpoint>& upnp_external,
                                              const std::vector<asio::ip::udp::endpoint>& bound,
                                              const std::vector<asio::ip::udp::endpoint>& direct) {
    std::vector<std::string> out;
    // Duplicates are found by comparing the finished text with the whole list, UPnP entry
    // included, so a bound or direct address that equals the external one is not listed twice.
    auto add = [&out](const asio::ip::udp::endpoint& a) {
        if (!is_advertisable(a.address())) return;
        auto t = util::socket_address_text(a);
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    };
    // Pushed directly, not through add, so the advertisable filter does not apply to it; it goes
    // in first so that it heads the list.
    if (upnp_external) out.push_back(util::socket_address_text(*upnp_external));
    for (const auto& a : bound) add(a);
    for (const auto& a : direct) add(a);
    return out;
}

namespace {
// A scope id names a network interface of this host and means nothing on another one, so it is
// cleared before the address is handed out. IPv4 has no scope and passes unchanged.
asio::ip::udp::endpoint without_scope(const asio::ip::address& address, std::uint16_t port) {
    if (address.is_v4()) return {address, port};
    auto v6 = address.to_v6();
    v6.scope_id(0);
    return {v6, port};
}
}  // namespace

std::optional<std::string> http_address(const std::optional<asio::ip::udp::endpoint>& upnp_external,
                                        const std::optional<asio::ip::udp::endpoint>& bind,
                                        const std::vector<asio::ip::udp::endpoint>& bound, bool has_public_v6,
                                        const std::vector<asio::ip::udp::endpoint>& direct) {
    if (upnp_external) return util::socket_address_text(*upnp_external);
    if (bind) {
        // Port 0 asks the system for a port: the one bound is what peers can reach.
        const std::uint16_t port = bind->port() != 0 ? bind->port() : bound_port_of(bind, bound);
        // A specific bind address is returned without any filter, so even a loopback bind is
        // reported as it stands.
        if (!bind->address().is_unspecified()) return util::socket_address_text({bind->address(), port});
        if (bound.empty()) return std::nullopt;
        const auto& first = bound.front().address();
        if (first.is_unspecified() || first.is_loopback()) return std::nullopt;
        return util::socket_address_text(without_scope(first, port));
    }
    // Without a bind address only IPv6 is offered: IPv4 entries in `direct` are passed over, and
    // the first IPv6 one that is_advertisable keeps wins.
    if (!has_public_v6) return std::nullopt;
    const std::uint16_t port = bound.empty() ? 0 : bound.front().port();
    for (const auto& a : direct) {
        // A link-local address is no address for anyone else to use.
        if (a.address().is_v6() && is_advertisable(a.address()))
            return util::socket_address_text(without_scope(a.address(), port));
    }
    return std::nullopt;
}

std::uint16_t bound_port_of(const std::optional<asio::ip::udp::endpoint>& bind,
                            const std::vector<asio::ip::udp::endpoint>& bound) {
    if (bind && bind->port() != 0) return bind->port();
    return bound.empty() ? 0 : bound.front().port();
}

asio::ip::udp::endpoint canonical_remote(const asio::ip::udp::endpoint& address) {
    if (address.address().is_v6()) {
        auto v6 = address.address().to_v6();
        // The same IPv4 peer can show up as ::ffff:a.b.c.d on an IPv6 socket and as a.b.c.d on an
        // IPv4 one; folding both into one form lets them compare equal.
        if (v6.is_v4_mapped())
            return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), address.port()};
    }
    return address;
}

}  // namespace nimbrel::network
