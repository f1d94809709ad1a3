// Handshake inputs and the start of a new link's stream loop.
#include "nimbrel/network/outbound.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

// Gathers what a node says about itself in a handshake and hands a newly made link to the mesh
// loops, asking the connection actor through out.conn for the current state and taking the rest
// from the view.
asio::awaitable<connection::ExchangeSelf> outbound_exchange_self(const Outbound& out) {
    connection::ExchangeSelf self;
    self.node_id = out.node_id;
    auto anchoring = out.conn->build_anchor_advertised_addr();
    self.anchor_addr = co_await std::move(anchoring);
    auto typing = out.conn->nat_type();
    self.nat_type = co_await std::move(typing);
    self.http_addr = out.http_addr;
    self.http_capable = out.upnp_tcp_mapped || out.has_public_address || out.bind_addr.has_value();
    self.device_role = out.device_role;
    self.cache_pressure = 0;
    co_return self;
}

asio::awaitable<bool> serve_mesh_link(const Outbound& out, const NodeId& peer) {
    auto mapping = out.conn->get_connection_map();
    auto links = co_await std::move(mapping);
    // The map is this call's own copy of the links, so the match can be moved out. The first match
    // settles the answer, and without a mesh that answer is false.
    for (auto& link : links) {
        if (link.node_id != peer) continue;
        if (!out.mesh) co_return false;
        co_return out.mesh->serve(std::move(link.conn), peer, std::move(link.last_activity));
    }
    co_return false;
}

}  // namespace nimbrel::network
