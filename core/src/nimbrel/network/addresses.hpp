// The address rules of the network front: which socket addresses count as
// publicly routable (the anchor decision and the self-probe), which of the
// node's own addresses it advertises to peers, and the canonical form of a
// remote address. Pure functions; ports are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace nimbrel::network {

// IPv4: not routable for 0.0.0.0, 255.255.255.255, 10/8, 127/8, 169.254/16,
// 172.16/12 and 192.168/16; every other IPv4 address is (100.64/10 and
// multicast included). IPv6: not routable for ::, ::1 and link-local
// fe80::/10; every other is (unique-local and IPv4-mapped included).
bool is_publicly_routable(const boost::asio::ip::address& address);
bool is_publicly_routable(const boost::asio::ip::udp::endpoint& address);

// Whether one of the node's own addresses may be advertised to peers. Keeps
// the home-network blocks (10/8, 192.168/16), which local peers can dial;
// drops 127/8, 0.0.0.0, 169.254/16, 172.16/12 (container bridges), ::, ::1
// and link-local fe80::/10, which no other host can dial.
bool is_advertisable(const boost::asio::ip::address& address);

// The addresses the node advertises to peers: the UPnP external address
// first (unfiltered), then the bound sockets and then the direct addresses
// that is_advertisable keeps, each text once (the same IP with two ports
// is two texts).
std::vector<std::string> advertised_addresses(const std::optional<boost::asio::ip::udp::endpoint>& upnp_external,
                                              const std::vector<boost::asio::ip::udp::endpoint>& bound,
                                              const std::vector<boost::asio::ip::udp::endpoint>& direct);

// The "ip:port" advertised for the HTTP server, first rule that applies:
// the UPnP external address; a fixed bind address that is not unspecified,
// as given; with an unspecified bind address, the first bound socket's
// address (not unspecified, not loopback) with the bind port; a bind port of
// 0 is reported as the port bound_port_of gives; without a
// bind address but with a public IPv6, the first IPv6 direct address that
// may be advertised, with the first bound socket's port; else none.
std::optional<std::string> http_address(const std::optional<boost::asio::ip::udp::endpoint>& upnp_external,
                                        const std::optional<boost::asio::ip::udp::endpoint>& bind,
                                        const std::vector<boost::asio::ip::udp::endpoint>& bound,
                                        bool has_public_v6,
                                        const std::vector<boost::asio::ip::udp::endpoint>& direct);

// The fixed bind address's port unless it is 0 (any port), else the first
// bound socket's, else 0.
std::uint16_t bound_port_of(const std::optional<boost::asio::ip::udp::endpoint>& bind,
                            const std::vector<boost::asio::ip::udp::endpoint>& bound);

// An IPv4-mapped IPv6 address becomes the plain IPv4 address, same port.
boost::asio::ip::udp::endpoint canonical_remote(const boost::asio::ip::udp::endpoint& address);

}  // namespace nimbrel::network
