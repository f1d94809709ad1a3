// The routable and advertised address rules.
#include "nimbrel/network/addresses.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

bool is_link_local_v6(const asio::ip::address_v6& v6) {
    auto b = v6.to_bytes();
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

asio::ip::udp::endpoint canonical_remote(const asio::ip::udp::endpoint& address) {
    if (address.address().is_v6()) {
        auto v6 = address.address().to_v6();
        if (v6.is_v4_mapped())
            return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), address.port()};
    }
    return address;
}

}  // namespace nimbrel::network
