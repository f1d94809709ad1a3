// The address of another node's HTTP server, for a redirect: the only way a
// peer's address reaches a response head, always from a parsed address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace nimbrel::http {

// "http://a.b.c.d:port" or "http://[v6]:port", then `path` unchanged. An
// IPv6 address is written in its standard form without a scope.
std::string format_http_url(const boost::asio::ip::address& address, std::uint16_t port, std::string_view path);
std::string format_http_url(const boost::asio::ip::udp::endpoint& address, std::string_view path);
std::string format_http_url(const boost::asio::ip::tcp::endpoint& address, std::string_view path);

}  // namespace nimbrel::http
