// The standard text of a socket address as the node stores and sends it:
// IPv4 "a.b.c.d:port"; IPv6 "[canonical%scope]:port" with the canonical form
// of RFC 5952 (IPv4-mapped addresses as ::ffff:a.b.c.d, the scope as a decimal
// number, only when non-zero). Our own formatter: the C library writes
// IPv4-compatible addresses in dotted form and asio writes scopes as names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::storage {

// A socket address taken apart: the codec works on these so that it does not
// depend on any one socket library's endpoint type.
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

// Strict readers: dotted quads without leading zeros, IPv6 in any RFC 4291
// text form (optionally ending in a dotted quad), a decimal scope id, a
// decimal port up to 65535. Nothing else (no names, no interface names).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);
std::optional<AddressParts> parse_address_text(std::string_view text);

}  // namespace nimbrel::storage
