// Each entry point holds its own view for the length of its call.
#include "nimbrel/network/outbound_of.hpp"

#include "nimbrel/network/anchor_connect.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/get_connection.hpp"
#include "nimbrel/network/introduction.hpp"
#include "nimbrel/network/queries.hpp"
#include "nimbrel/network/relay_introduce.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

// Lets callers holding a Network use operations written against the smaller Outbound view.
// outbound_of() copies handles and start-up facts out of the record, and each coroutine below
// builds such a view, then awaits the overload of the same name that takes it. The view lives in
// the coroutine's frame, so it lasts until the awaited work is done.
Outbound outbound_of(Network& net) {
    Outbound out;
    out.clock = net.clock;
    out.endpoint = net.endpoint;
    out.storage = net.storage;
    // The view gets its own copy of the handle, so it does not point into the record.
    out.conn = std::make_shared<connection::ConnHandle>(net.conn_handle);
    out.mesh = net.mesh;
    out.node_id = net.node_id;
    out.duplicate_detected = net.duplicate_detected;
    out.activity_log = net.activity_log;
    out.upnp_external_addr = net.upnp_external();
    out.upnp_tcp_mapped = net.upnp_tcp_mapped;
    out.has_public_address = net.has_public_v6;
    out.bind_addr = net.bind_addr;
    out.device_role = net.device_role;
    out.http_addr = net.http_addr();
    // Holds the record weakly, so a view does not extend the network's life. Entries are dropped
    // when the record is gone, and log_activity() drops them once it has closed.
    out.activity = [record = net.weak_from_this()](activity::ActivityLevel level,
                                                   activity::ActivityCategory category, std::string message,
                                                   std::optional<NodeId> peer) {
        if (auto net = record.lock()) net->log_activity(level, category, std::move(message), peer);
    };
    return out;
}

asio::awaitable<transport::Connection> get_connection(Network& net, NodeId target) {
    // An asio awaitable starts only when awaited, so net is read at that point and not at the
    // call; the caller must keep it alive until then.
    const Outbound out = outbound_of(net);
    co_return co_await get_connection(out, target);
}

asio::awaitable<void> connect_to_peer(Network& net, NodeId peer, transport::EndpointAddr address) {
    const Outbound out = outbound_of(net);
    co_await connect_to_peer(out, peer, std::move(address));
}

asio::awaitable<void> connect_via_introduction_inner(Network& net, NodeId target, NodeId introducer, bool as_mesh) {
    const Outbound out = outbound_of(net);
    co_await connect_via_introduction_inner(out, target, introducer, as_mesh);
}

asio::awaitable<void> connect_via_introduction(Network& net, NodeId target, NodeId introducer) {
    const Outbound out = outbound_of(net);
    co_await connect_via_introduction(out, target, introducer);
}

asio::awaitable<void> register_as_mesh(Network& net, transport::Connection conn, NodeId peer) {
    const Outbound out = outbound_of(net);
    // Passing out rather than net selects the Outbound overload; passing net would make this
    // function await itself without end.
    co_await register_as_mesh(out, std::move(conn), peer);
}

asio::awaitable<protocol::RelayIntroduceResultPayload> send_relay_introduce_standalone(Network& net, NodeId relay,
                                                                                       NodeId target,
                                                                                       std::uint8_t ttl) {
    const Outbound out = outbound_of(net);
    co_return co_await send_relay_introduce_standalone(out, relay, target, ttl);
}

asio::awaitable<void> connect_to_anchor(Network& net, NodeId anchor, transport::EndpointAddr address) {
    const Outbound out = outbound_of(net);
    co_await connect_to_anchor(out, anchor, std::move(address));
}

asio::awaitable<std::vector<protocol::AnchorReferral>> request_anchor_referrals(Network& net, NodeId anchor) {
    const Outbound out = outbound_of(net);
    co_return co_await request_anchor_referrals(out, anchor);
}

asio::awaitable<std::vector<connection::ConnectionInfo>> connection_info(Network& net) {
    // The view is built anew for each call, so a query sees the record as it stands when it
    // starts.
    const Outbound out = outbound_of(net);
    co_return co_await connection_info(out);
}

asio::awaitable<std::size_t> connection_count(Network& net) {
    const Outbound out = outbound_of(net);
    co_return co_await connection_count(out);
}

asio::awaitable<bool> is_peer_connected_or_session(Network& net, NodeId peer) {
    // The peer id is a by-value parameter, so it stays valid in this frame across the await even
    // if the caller's own copy is gone.
    const Outbound out = outbound_of(net);
    co_return co_await is_peer_connected_or_session(out, peer);
}

}  // namespace nimbrel::network
