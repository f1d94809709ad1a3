// Socket addresses as text, the one reader and writer for every layer: the
// connect strings users type and the address lists stored and sent. IPv4
// "a.b.c.d:port"; IPv6 "[address%scope]:port". The writer gives the standard
// form (RFC 5952: IPv4-mapped addresses as ::ffff:a.b.c.d, the scope as a
// decimal number, only when non-zero); our own formatter, because the C
// library writes IPv4-compatible addresses dotted and asio writes scopes as
// interface names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace nimbrel::util {

// A socket address taken apart, independent of any socket library's type.
struct AddressParts {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four bytes
    std::uint32_t scope_id = 0;            // IPv6 only
    std::uint16_t port = 0;

    friend bool operator==(const AddressParts&, const AddressParts&) = default;
};

std::string ipv4_text(const std::array<std::uint8_t, 4>& octets);
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes);
std::string address_text(const AddressParts& address);
std::string socket_address_text(const boost::asio::ip::udp::endpoint& address);

// Strict readers: dotted quads without leading zeros, IPv6 in any RFC 4291
// text form (optionally ending in a dotted quad) in brackets, a decimal
// scope id up to 2^32 - 1, a decimal port up to 65535 (leading zeros allowed
// in both). Nothing else: no names, no interface names, no blanks.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);
std::optional<std::uint16_t> parse_port(std::string_view text);
std::optional<AddressParts> parse_address_text(std::string_view text);
std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

}  // namespace nimbrel::util
