// The work behind the connection actor's commands, as the node runs it: the
// mesh-link, address, search, fetch and probe operations of the connection
// layer, with one addition of its own: every link that registration enters
// into the mesh table gets its stream loop started at once.
#pragma once

#include <memory>

#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/connection/stream_loop.hpp"
#include "nimbrel/runtime/clock.hpp"

namespace nimbrel::network {

// Carries out the connection actor's commands by handing them to the connection layer, behind the
// ActorServices interface. Each method returns an awaitable, and work starts when the caller
// awaits it. The object holds no connection state: the manager or its handle comes in with each
// call that needs one, and the only members are a shared clock and the shared mesh streams.
// Registration is where the mesh streams come in, after the link has been entered in the manager's
// table.
class NodeActorServices final : public connection::ActorServices {
public:
    // Both pointers are used without a null check later on, so both must be set.
    NodeActorServices(std::shared_ptr<runtime::Clock> clock, std::shared_ptr<connection::MeshStreams> mesh)
        : clock_(std::move(clock)), mesh_(std::move(mesh)) {}

    // Completes only after the registration has finished and the check for starting the loop has
    // run. The connection and addresses are taken by value because they are moved into the
    // registration; manager and peer must stay valid until completion.
    boost::asio::awaitable<void> register_connection(connection::ConnectionManager& manager,
                                                     const connection::NodeId& peer, transport::Connection conn,
                                                     std::vector<connection::SocketAddr> addresses,
                                                     connection::PeerSlotKind slot_kind) override;
    // Follows the same steps as register_connection but calls the connection layer's
    // register_new_connection.
    boost::asio::awaitable<void> register_new_connection(connection::ConnectionManager& manager,
                                                         const connection::NodeId& peer, transport::Connection conn,
                                                         std::vector<connection::SocketAddr> addresses,
                                                         connection::PeerSlotKind slot_kind) override;
    boost::asio::awaitable<void> disconnect_peer(connection::ConnectionManager& manager,
                                                 const connection::NodeId& peer) override;

    boost::asio::awaitable<std::optional<transport::EndpointAddr>> resolve_peer_addr_local(
        connection::ConnectionManager& manager, const connection::NodeId& peer) override;
    // Also the lookup that both searches below receive as their resolver, reached there directly
    // and not through this virtual method.
    boost::asio::awaitable<std::optional<std::string>> resolve_address_unlocked(
        const connection::ManagerHandle& manager, const connection::NodeId& target) override;

    // The answer is delivered through reply, not as the result of the awaitable; the same holds
    // for run_content_search.
    boost::asio::awaitable<void> run_worm_lookup(const connection::ManagerHandle& manager,
                                                 const connection::NodeId& target,
                                                 connection::Reply<std::optional<types::WormResult>> reply) override;
    boost::asio::awaitable<void> run_content_search(
        const connection::ManagerHandle& manager, const connection::NodeId& target,
        std::optional<types::PostId> post_id, std::optional<types::BlobId> blob_id,
        connection::Reply<std::optional<types::WormResult>> reply) override;

    // An empty optional is a possible result, so callers must test it before use.
    boost::asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(const connection::ManagerHandle& manager,
                                                                         const connection::NodeId& holder,
                                                                         const types::PostId& post_id) override;
    boost::asio::awaitable<connection::PullSyncStats> pull_from_peer(const connection::ManagerHandle& manager,
                                                                     const connection::NodeId& peer) override;
    boost::asio::awaitable<std::uint64_t> fetch_engagement_from_peer(const connection::ManagerHandle& manager,
                                                                     const connection::NodeId& peer) override;

    // First half of the anchor probe: it takes the manager and yields the data that
    // run_anchor_probe_unlocked then consumes without one. An empty result leaves nothing to pass
    // on.
    boost::asio::awaitable<std::optional<connection::AnchorProbeData>> gather_anchor_probe_data(
        connection::ConnectionManager& manager) override;
    boost::asio::awaitable<connection::AnchorProbeOutcome> run_anchor_probe_unlocked(
        connection::AnchorProbeData data) override;

    boost::asio::awaitable<transport::Connection> connect_to_unlocked(transport::Endpoint endpoint,
                                                                      transport::EndpointAddr addr) override;

private:
    // Starts the loop of `conn` when it is the peer's mesh entry now.
    void serve_if_registered(connection::ConnectionManager& manager, const connection::NodeId& peer,
                             const transport::Connection& conn);

    // Lent by reference to the anchor probe and to outgoing connects, so it must outlive their
    // tasks.
    std::shared_ptr<runtime::Clock> clock_;
    // Used only by serve_if_registered, which starts the stream loops on it.
    std::shared_ptr<connection::MeshStreams> mesh_;
};

}  // namespace nimbrel::network
