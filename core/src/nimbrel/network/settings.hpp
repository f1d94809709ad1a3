// Where every outside service of the network front points, and the limits
// its tasks run with. The defaults are what a node runs with; tests switch
// discovery and UPnP off, point STUN at loopback or the NAT lab and inject
// the addresses a node advertises (on loopback the address filters leave
// none of its own).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/connection/connection_actor.hpp"
#include "nimbrel/connection/stream_loop.hpp"
#include "nimbrel/stun/client.hpp"
#include "nimbrel/transport/config.hpp"
#include "nimbrel/upnp/mapping.hpp"
#include "nimbrel/upnp/miniupnpc_client.hpp"

namespace nimbrel::network {

struct UpnpSettings {
    bool enabled = true;
    // The gateway client; none: a miniupnpc client with `gateway` below.
    std::shared_ptr<upnp::IgdClient> client;
    upnp::MiniupnpcConfig gateway;
    upnp::MapperLimits limits;
    // Threads of the blocking pool the gateway calls run on (0: inline, for
    // tests on the virtual clock).
    std::size_t blocking_threads = 2;
};

struct NetworkSettings {
    // Local-network discovery; none = off.
    std::optional<transport::DiscoveryConfig> discovery = transport::DiscoveryConfig{};
    // Asked only without a fixed bind address.
    stun::StunConfig stun;
    // Asked only without a fixed bind address.
    UpnpSettings upnp;
    // When set, the addresses the node advertises to peers (our_addresses),
    // in place of what the filters keep of its own.
    std::optional<std::vector<std::string>> advertised_addresses;
    // Lets a caller adjust the endpoint's settings (timeouts, windows, test
    // hooks) before it binds. The key, protocol, binds and discovery are
    // set from the other arguments first.
    std::function<void(transport::EndpointConfig&)> endpoint_tweak;
    connection::ActorLimits actor_limits;
    connection::MeshLimits mesh_limits;
    // Mesh slot limits; none: the manager's own (from low_resource).
    std::optional<std::size_t> max_preferred;
    std::optional<std::size_t> max_local;
    std::optional<std::size_t> max_wide;
    std::optional<std::size_t> max_sessions;
    // Sessions kept from one remote IP before a new one replaces its own.
    std::size_t max_sessions_per_address = connection::kDefaultSessionsPerAddress;
    // Inbound connections kept at once from one remote IP, and in all.
    std::size_t max_inbound_per_address = 16;
    std::size_t max_inbound = 256;
    // Worm queries forwarded at once for askers (one per asker).
    std::size_t max_worm_forwards = connection::kDefaultWormForwards;
};

}  // namespace nimbrel::network
