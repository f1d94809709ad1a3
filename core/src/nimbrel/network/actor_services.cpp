// The node's actor services: each command's work is the connection layer's
// own operation; registration also starts the link's stream loop.
#include "nimbrel/network/actor_services.hpp"

#include "nimbrel/connection/address_resolution.hpp"
#include "nimbrel/connection/anchor_self_probe.hpp"
#include "nimbrel/connection/engagement_fetch.hpp"
#include "nimbrel/connection/mesh_links.hpp"
#include "nimbrel/connection/post_fetch_client.hpp"
#include "nimbrel/connection/pull_client.hpp"
#include "nimbrel/connection/worm_lookup.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;
namespace c = nimbrel::connection;

namespace {
// Forwards each actor command to the connection layer's function of the same name, adding the
// resolver, the clock or this object where that function needs it. The two registration methods do
// more: they wait for the registration to finish, look the peer up again in the manager's table,
// and start the stream loop if the entry there is the connection just passed in. The other methods
// return the inner task without awaiting it, so their callers drive it directly.
c::AddressResolver resolver() {
    return [](const c::ManagerHandle& manager, const c::NodeId& target) {
        return c::resolve_address_unlocked(manager, target);
    };
}
}  // namespace

void NodeActorServices::serve_if_registered(c::ConnectionManager& manager, const c::NodeId& peer,
                                            const transport::Connection& conn) {
    // The table is read afresh after registration, since the peer may be absent by then or its
    // entry may hold no connection.
    auto it = manager.connections.find(peer);
    if (it == manager.connections.end() || !it->second.conn || !conn) return;
    // Registration may leave a different connection in the peer's entry. Comparing stable ids
    // keeps this call from starting a loop for a link it did not bring.
    if (it->second.conn.stable_id() != conn.stable_id()) return;
    // The loop gets the entry's own handle and its last_activity, which ties it to the registered
    // link.
    mesh_->serve(it->second.conn, peer, it->second.last_activity);
}

asio::awaitable<void> NodeActorServices::register_connection(c::ConnectionManager& manager, const c::NodeId& peer,
                                                             transport::Connection conn,
                                                             std::vector<c::SocketAddr> addresses,
                                                             c::PeerSlotKind slot_kind) {
    // conn is moved away on the next line, so this copy is kept to identify the connection
    // afterwards.
    transport::Connection kept = conn;
    auto registering = c::register_connection(manager, peer, std::move(conn), std::move(addresses), slot_kind);
    // An asio awaitable does not run until awaited, so the registration happens here. manager and
    // peer are held by reference across the wait, and the caller must keep both alive until it
    // ends. If registration throws, no loop is started.
    co_await std::move(registering);
    serve_if_registered(manager, peer, kept);
}

asio::awaitable<void> NodeActorServices::register_new_connection(c::ConnectionManager& manager, const c::NodeId& peer,
                                                                 transport::Connection conn,
                                                                 std::vector<c::SocketAddr> addresses,
                                                                 c::PeerSlotKind slot_kind) {
    transport::Connection kept = conn;
    // The same order as in register_connection: copy, register, then serve. Serving earlier would
    // not find the new entry in the table.
    auto registering = c::register_new_connection(manager, peer, std::move(conn), std::move(addresses), slot_kind);
    co_await std::move(registering);
    serve_if_registered(manager, peer, kept);
}

asio::awaitable<void> NodeActorServices::disconnect_peer(c::ConnectionManager& manager, const c::NodeId& peer) {
    // There is no co_await, so this method is no coroutine itself; the references go straight into
    // the inner task and must outlive it.
    return c::disconnect_peer(manager, peer);
}

asio::awaitable<std::optional<transport::EndpointAddr>> NodeActorServices::resolve_peer_addr_local(
    c::ConnectionManager& manager, const c::NodeId& peer) {
    return c::resolve_peer_addr_local(manager, peer);
}

asio::awaitable<std::optional<std::string>> NodeActorServices::resolve_address_unlocked(
    const c::ManagerHandle& manager, const c::NodeId& target) {
    return c::resolve_address_unlocked(manager, target);
}

asio::awaitable<void> NodeActorServices::run_worm_lookup(const c::ManagerHandle& manager, const c::NodeId& target,
                                                         c::Reply<std::optional<types::WormResult>> reply) {
    // The result travels through reply, which is moved into the task; the awaitable itself yields
    // nothing.
    return c::run_worm_lookup(manager, resolver(), target, std::move(reply));
}

asio::awaitable<void> NodeActorServices::run_content_search(const c::ManagerHandle& manager,
                                                            const c::NodeId& target,
                                                            std::optional<types::PostId> post_id,
                                                            std::optional<types::BlobId> blob_id,
                                                            c::Reply<std::optional<types::WormResult>> reply) {
    // Both ids are passed on as they came, including when either is empty; no check is made here.
    return c::run_content_search(manager, resolver(), target, post_id, blob_id, std::move(reply));
}

asio::awaitable<std::optional<protocol::SyncPost>> NodeActorServices::post_fetch(const c::ManagerHandle& manager,
                                                                                 const c::NodeId& holder,
                                                                                 const types::PostId& post_id) {
    // Passes itself on as the services object, so this object has to live until the fetch has
    // finished.
    return c::post_fetch(manager, *this, holder, post_id);
}

asio::awaitable<c::PullSyncStats> NodeActorServices::pull_from_peer(const c::ManagerHandle& manager,
                                                                    const c::NodeId& peer) {
    return c::pull_from_peer(manager, peer);
}

asio::awaitable<std::uint64_t> NodeActorServices::fetch_engagement_from_peer(const c::ManagerHandle& manager,
                                                                             const c::NodeId& peer) {
    return c::fetch_engagement_from_peer(manager, peer);
}

asio::awaitable<std::optional<c::AnchorProbeData>> NodeActorServices::gather_anchor_probe_data(
    c::ConnectionManager& manager) {
    return c::gather_anchor_probe_data(manager);
}

asio::awaitable<c::AnchorProbeOutcome> NodeActorServices::run_anchor_probe_unlocked(c::AnchorProbeData data) {
    // Works from the data moved in and needs no manager. The clock is passed by reference, so this
    // object, or another owner of the clock, must outlast the task.
    return c::run_anchor_probe_unlocked(*clock_, std::move(data));
}

asio::awaitable<transport::Connection> NodeActorServices::connect_to_unlocked(transport::Endpoint endpoint,
                                                                              transport::EndpointAddr addr) {
    // Endpoint and address are moved into the task, so the caller's arguments need not outlive
    // this call; the clock must.
    return c::connect_to_unlocked(*clock_, std::move(endpoint), std::move(addr));
}

}  // namespace nimbrel::network
