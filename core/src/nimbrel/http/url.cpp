#include "nimbrel/http/url.hpp"

#include "nimbrel/util/address_text.hpp"

namespace nimbrel::http {

std::string format_http_url(const boost::asio::ip::address& address, std::uint16_t port, std::string_view path) {
    std::string url = "http://";
    if (address.is_v6()) {
        url += '[';
        url += util::ipv6_text(address.to_v6().to_bytes());
        url += ']';
    } else {
        url += util::ipv4_text(address.to_v4().to_bytes());
    }
    url += ':';
    url += std::to_string(port);
    url += path;
    return url;
}

std::string format_http_url(const boost::asio::ip::udp::endpoint& address, std::string_view path) {
    return format_http_url(address.address(), address.port(), path);
}

std::string format_http_url(const boost::asio::ip::tcp::endpoint& address, std::string_view path) {
    return format_http_url(address.address(), address.port(), path);
}

}  // namespace nimbrel::http
