// The STUN client: one Binding request per query, and NAT detection by two
// queries from one fresh UDP socket. Every failure is absorbed and logged
// under the "stun" target; nothing here throws to its caller (cancellation
// excepted). Keeps no state between calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/stun/classify.hpp"

namespace nimbrel::stun {

// Which servers detection asks, in order. The built-in defaults are public
// servers; tests point both at loopback or at the NAT lab.
struct StunConfig {
    std::array<std::string, 2> servers{"stun.l.google.com:19302", "stun.cloudflare.com:3478"};
    // How long one query waits for its answer.
    std::chrono::milliseconds query_timeout{3000};
};

// Asks `server` ("host:port"; an IPv4 literal host is used as it is, any
// other name goes through the system resolver and its first IPv4 address)
// for the address it sees `socket` send from. One request, one receive; none
// on any failure or when the first datagram back is not the answer.
boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> stun_query(
    boost::asio::ip::udp::socket& socket, std::string_view server, runtime::Clock& clock,
    std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// Binds a fresh socket to 0.0.0.0:0, queries server 1 and then server 2 from
// it and classifies the answers. `local_port` (the endpoint's first bound
// port) only goes into the result log. Never fails.
boost::asio::awaitable<NatClass> detect_nat_type(std::uint16_t local_port, const StunConfig& config,
                                                 runtime::Clock& clock);

}  // namespace nimbrel::stun
