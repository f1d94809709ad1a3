/*
 * Sorts a NAT by comparing ports: the same mapped port from both servers is Easy, or Public if it
 * also equals the local port, and differing ports are Hard.
 */
#include "nimbrel/stun/classify.hpp"

namespace nimbrel::stun {

using types::NatMapping;
using types::NatType;

NatClass classify_nat(std::optional<std::uint16_t> local_port,
                      const std::optional<boost::asio::ip::udp::endpoint>& mapped1,
                      const std::optional<boost::asio::ip::udp::endpoint>& mapped2) {
    if (mapped1 && mapped2) {
        auto p1 = mapped1->port();
        auto p2 = mapped2->port();
        // Tested before the wider p1 == p2 case, which would also match.
        if (local_port && p1 == *local_port && p2 == p1) return {NatType::Public, NatMapping::Eim};
        if (p1 == p2) return {NatType::Easy, NatMapping::Eim};
        return {NatType::Hard, NatMapping::Edm};
    }
    if (mapped1 || mapped2) return {NatType::Easy, NatMapping::Eim};
    return {NatType::Unknown, NatMapping::Unknown};
}

}  // namespace nimbrel::stun
