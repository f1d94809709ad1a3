// One address request to a peer that reports the target among its
// neighbours, and the endpoint address a dial is made from. Both used by the
// slot upkeep and the punch request; the request waits at most its limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::connection {

// Largest AddressResponse body read.
inline constexpr std::uint64_t kAddressResponseMax = 64ull * 1024 * 1024;

// AddressRequest on a new bidirectional stream of `conn`, the reply's type
// byte and body within `limit` in all, the body read under `max_reply`. The
// reply's address, or none; fails on a stream, read or decoding error and
// when `limit` runs out.
boost::asio::awaitable<std::optional<std::string>> request_address(runtime::Clock& clock, transport::Connection conn,
                                                                   const types::NodeId& target,
                                                                   std::chrono::milliseconds limit,
                                                                   std::uint64_t max_reply = kAddressResponseMax);

// The peer's id as the transport's key, with the text as its one direct
// address when the text is a socket address and none otherwise. None when
// the id is no valid public key.
std::optional<transport::EndpointAddr> dial_addr_from_text(const types::NodeId& peer, std::string_view addr_text);

}  // namespace nimbrel::connection
