// The public-address rule.
#include "nimbrel/connection/address_rules.hpp"

namespace nimbrel::connection {

namespace {
bool is_public_v4(const boost::asio::ip::address_v4& v4) {
    auto b = v4.to_bytes();
    if (v4.is_unspecified() || v4 == boost::asio::ip::address_v4::broadcast()) return false;
    if (b[0] == 10 || b[0] == 127) return false;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
}
}  // namespace

bool is_public_address(const boost::asio::ip::address& address) {
    if (address.is_v4()) return is_public_v4(address.to_v4());
    auto v6 = address.to_v6();
    if (v6.is_unspecified() || v6.is_loopback() || v6.is_link_local()) return false;
    if (v6.is_v4_mapped()) return is_public_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    return true;
}

}  // namespace nimbrel::connection
