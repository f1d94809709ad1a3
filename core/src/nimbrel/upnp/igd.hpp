// The UPnP internet-gateway client as this module uses it: a gateway search
// that yields a session with the four WANIPConnection actions. Every call
// blocks; failures throw nimbrel::Error carrying the client's display text.
// An interface, so the mapping and renewal logic can be tested against a
// scripted gateway.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nimbrel::upnp {

enum class Protocol { Udp, Tcp };

class IgdSession {
public:
    virtual ~IgdSession() = default;
    // The gateway's external IP address as text.
    virtual std::string external_ip() = 0;
    // Maps `external_port` to `internal_port` of this host.
    virtual void add_port(Protocol protocol, std::uint16_t external_port, std::uint16_t internal_port,
                          std::uint32_t lease_secs, const std::string& description) = 0;
    // Asks for any free external port; returns the one granted.
    virtual std::uint16_t add_any_port(Protocol protocol, std::uint16_t internal_port, std::uint32_t lease_secs,
                                       const std::string& description) = 0;
    virtual void delete_port(Protocol protocol, std::uint16_t external_port) = 0;
};

class IgdClient {
public:
    virtual ~IgdClient() = default;
    // Finds the gateway; throws with the client's text when there is none.
    virtual std::unique_ptr<IgdSession> search() = 0;
};

}  // namespace nimbrel::upnp
