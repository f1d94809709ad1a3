// STUN Binding messages: the 20-byte request and the reading of the mapped
// address out of a Binding success response. Only XOR-MAPPED-ADDRESS is read;
// MAPPED-ADDRESS and every other attribute are skipped. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/udp.hpp>

namespace nimbrel::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

using TransactionId = std::array<std::uint8_t, 12>;
using BindingRequest = std::array<std::uint8_t, kHeaderSize>;

// A Binding request with a fresh random transaction id (bytes 8-19).
BindingRequest build_binding_request();

// The same request with a given transaction id.
BindingRequest build_binding_request(const TransactionId& id);

// The transaction id of a request (its bytes 8-19).
TransactionId transaction_id_of(const BindingRequest& request);

// The mapped address of `datagram` when it is a Binding success response to
// the request with `id` and carries a usable XOR-MAPPED-ADDRESS; none otherwise.
std::optional<boost::asio::ip::udp::endpoint> parse_xor_mapped_address(std::span<const std::uint8_t> datagram,
                                                                       const TransactionId& id);

}  // namespace nimbrel::stun
