// What the transport dials: a peer's Ed25519 public key and the direct socket
// addresses at which it may be reached. The one type for every layer, from
// connect strings up to the transport's dial.
#pragma once

#include <array>
#include <cstdint>
#include <set>

#include <boost/asio/ip/udp.hpp>

namespace nimbrel::protocol {

using NodeIdBytes = std::array<std::uint8_t, 32>;

struct EndpointAddr {
    NodeIdBytes node_id{};
    // A set: an address named twice (a name resolving to it twice) is held
    // once; possibly empty, when the dialler must find addresses itself.
    std::set<boost::asio::ip::udp::endpoint> direct_addresses;

    friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

}  // namespace nimbrel::protocol
