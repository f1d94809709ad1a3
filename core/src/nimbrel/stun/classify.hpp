// The NAT class read from two STUN answers. Only ports are compared: the
// mapped IP addresses and the socket's own address play no part. Pure.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "nimbrel/types/network.hpp"

namespace nimbrel::stun {

struct NatClass {
    types::NatType type = types::NatType::Unknown;
    types::NatMapping mapping = types::NatMapping::Unknown;
    bool operator==(const NatClass&) const = default;
};

// `local_port` is the detection socket's port, none when it could not be read;
// `mapped1`/`mapped2` the answers of server 1 and 2, none for a failed query.
NatClass classify_nat(std::optional<std::uint16_t> local_port,
                      const std::optional<boost::asio::ip::udp::endpoint>& mapped1,
                      const std::optional<boost::asio::ip::udp::endpoint>& mapped2);

}  // namespace nimbrel::stun
