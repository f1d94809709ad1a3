// Which socket addresses count as public, wherever the connection layer
// decides what to advertise or whether a self-probe makes sense.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace nimbrel::connection {

// IPv4 outside 0.0.0.0, 255.255.255.255, 10/8, 127/8, 172.16/12, 192.168/16
// and 169.254/16; IPv6 other than ::, ::1, IPv4-mapped private forms and
// link-local fe80::/10.
bool is_public_address(const boost::asio::ip::address& address);

}  // namespace nimbrel::connection
