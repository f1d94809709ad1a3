// Asking a mesh neighbour (the relay) to introduce this node to a target:
// one RelayIntroduce request on a new stream of the mesh link to the relay,
// answered by the relay's RelayIntroduceResult, returned as it came.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/outbound.hpp"
#include "nimbrel/protocol/relay.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::network {

// Largest reply body read; a length equal to it is read.
inline constexpr std::uint64_t kRelayIntroduceResultMax = 64ull * 1024 * 1024;
// The whole call, the lookup of the relay's link included.
inline constexpr std::chrono::seconds kRelayIntroduceLimit{15};

// The relay did not answer within kRelayIntroduceLimit; each caller says so
// in its own words.
class RelayIntroduceTimedOut : public Error {
public:
    RelayIntroduceTimedOut() : Error("relay introduction timed out") {}
};

// Our public addresses as an introduction lists them: the endpoint's
// addresses that are publicly routable, in their order, with the UPnP
// external address in front unless it is one of them already.
std::vector<std::string> introduction_addresses(const std::vector<SocketAddr>& endpoint_addresses,
                                                const std::optional<SocketAddr>& upnp_external);

// Fails with "relay peer not connected" when the relay has no mesh link (a
// session does not serve), "expected RelayIntroduceResult, got {}" for
// another reply type, RelayIntroduceTimedOut after 15 s, or the stream's,
// framing or JSON error. A refusal is a reply like any other.
boost::asio::awaitable<protocol::RelayIntroduceResultPayload> send_relay_introduce_standalone(
    const Outbound& out, NodeId relay, NodeId target, std::uint8_t ttl);

}  // namespace nimbrel::network
