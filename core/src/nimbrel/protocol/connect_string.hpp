// Node ids typed as hexadecimal text and connect strings ("<node id>" or
// "<node id>@<host>:<port>"), as users enter them and the bootstrap and
// anchor files hold them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace nimbrel::protocol {

using NodeIdBytes = std::array<std::uint8_t, 32>;

// What the transport dials: the peer's Ed25519 public key and the direct
// socket addresses at which it may be reached (possibly none).
struct EndpointAddr {
    NodeIdBytes node_id{};
    std::set<boost::asio::ip::udp::endpoint> direct_addresses;

    friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

// Exactly 64 hexadecimal digits of either case. Errors: "Odd number of
// digits", "Invalid character '{}' at position {}", "expected 32 bytes, got
// {}". Does not check that the bytes are a valid public key.
NodeIdBytes parse_node_id_hex(std::string_view text);

// True when the 32 bytes are the compressed form of a point of the Ed25519
// curve (the y coordinate, with the sign of x in the top bit, for which an x
// exists). Small-order points count as valid keys here.
bool is_valid_ed25519_public_key(const NodeIdBytes& key);

// Host name lookup: every address the name resolves to; throws nimbrel::Error
// with the resolver's text when the lookup fails.
using HostResolver = std::function<std::vector<boost::asio::ip::address>(const std::string& host)>;

// The system resolver (getaddrinfo, both families). Blocks the calling
// thread: call parse_connect_string on the blocking pool when it may need it.
std::vector<boost::asio::ip::address> resolve_host_system(const std::string& host);

// Parses a connect string. The node id part is decoded as by
// parse_node_id_hex and must be a valid Ed25519 key ("invalid ed25519 public
// key: not a curve point"); the part after the first '@' is a literal socket
// address or host:port, resolved with `resolver`. Errors besides those:
// "invalid socket address", "invalid port value", "could not resolve
// address: {}" and the resolver's own.
EndpointAddr parse_connect_string(std::string_view text, const HostResolver& resolver = resolve_host_system);

// Parses "a.b.c.d:port" or "[v6]:port" only; false for anything else.
bool parse_socket_address(std::string_view text, boost::asio::ip::udp::endpoint& out);

}  // namespace nimbrel::protocol
