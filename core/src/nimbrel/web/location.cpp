#include "nimbrel/web/location.hpp"

#include "nimbrel/util/address_text.hpp"

namespace nimbrel::web {

std::optional<std::string> redirect_url(std::string_view http_address, const types::PostId& post_id) {
    const auto parsed = util::parse_socket_address(http_address);
    if (!parsed) return std::nullopt;
    auto ip = parsed->address();
    // An IPv4 address in IPv6's mapped form reaches the IPv4 address it carries.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    }
    if (ip.is_unspecified() || ip.is_loopback()) return std::nullopt;
    std::string url = "http://";
    url += util::socket_address_text(*parsed);
    url += "/p/";
    url += types::id_to_hex(post_id);
    return url;
}

}  // namespace nimbrel::web
