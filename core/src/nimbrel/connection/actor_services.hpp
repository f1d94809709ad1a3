// The work behind the actor's commands that the mesh-link, remote-query and
// NAT-traversal layers supply. The node hands the actor one implementation
// when it starts; the actor calls it under the time limits it sets itself,
// so an implementation never has to fear holding the actor up for good.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/conn_command.hpp"
#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::connection {

// What one anchor self-probe needs.
struct AnchorProbeData {
    NodeId anchor{};
    transport::Connection anchor_conn;
    std::string target_addr;  // the address this node advertises
    NodeId witness{};
    // This node's id and publicly routable addresses, and the probe's fresh id.
    NodeId candidate{};
    std::vector<std::string> candidate_addresses{};
    std::array<std::uint8_t, 16> probe_id{};
};

// The outcome of one self-probe: the reachability the anchor reported (a
// time-out reports false) or the exchange's error, and whether it counts as
// a success (reachable).
struct AnchorProbeOutcome {
    std::optional<bool> reachable;
    std::optional<std::string> error;
    bool success = false;
};

class ActorServices {
public:
    virtual ~ActorServices() = default;

    // Mesh links, on the locked manager.
    virtual boost::asio::awaitable<void> register_connection(ConnectionManager& manager, const NodeId& peer,
                                                             transport::Connection conn,
                                                             std::vector<SocketAddr> addresses,
                                                             PeerSlotKind slot_kind) = 0;
    // The same, only when the peer has no mesh entry yet.
    virtual boost::asio::awaitable<void> register_new_connection(ConnectionManager& manager, const NodeId& peer,
                                                                 transport::Connection conn,
                                                                 std::vector<SocketAddr> addresses,
                                                                 PeerSlotKind slot_kind) = 0;
    virtual boost::asio::awaitable<void> disconnect_peer(ConnectionManager& manager, const NodeId& peer) = 0;

    // Address resolution: from local knowledge on the locked manager, and the
    // full resolution without the lock (it locks the manager itself).
    virtual boost::asio::awaitable<std::optional<transport::EndpointAddr>> resolve_peer_addr_local(
        ConnectionManager& manager, const NodeId& peer) = 0;
    virtual boost::asio::awaitable<std::optional<std::string>> resolve_address_unlocked(const ManagerHandle& manager,
                                                                                        const NodeId& target) = 0;

    // Searches through the mesh: takes its snapshot (locking briefly), runs
    // the search and answers `reply`. The actor runs each as one of its
    // exchanges, beside its loop.
    virtual boost::asio::awaitable<void> run_worm_lookup(const ManagerHandle& manager, const NodeId& target,
                                                         Reply<std::optional<types::WormResult>> reply) = 0;
    virtual boost::asio::awaitable<void> run_content_search(const ManagerHandle& manager, const NodeId& target,
                                                            std::optional<types::PostId> post_id,
                                                            std::optional<types::BlobId> blob_id,
                                                            Reply<std::optional<types::WormResult>> reply) = 0;

    // Exchanges with one peer, without the lock (each looks the connection up itself).
    virtual boost::asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(const ManagerHandle& manager,
                                                                                 const NodeId& holder,
                                                                                 const types::PostId& post_id) = 0;
    virtual boost::asio::awaitable<PullSyncStats> pull_from_peer(const ManagerHandle& manager,
                                                                 const NodeId& peer) = 0;
    virtual boost::asio::awaitable<std::uint64_t> fetch_engagement_from_peer(const ManagerHandle& manager,
                                                                             const NodeId& peer) = 0;

    // Anchor self-probe: gathered on the locked manager, run without it.
    virtual boost::asio::awaitable<std::optional<AnchorProbeData>> gather_anchor_probe_data(
        ConnectionManager& manager) = 0;
    virtual boost::asio::awaitable<AnchorProbeOutcome> run_anchor_probe_unlocked(AnchorProbeData data) = 0;

    // One dial from the node's endpoint (15 s limit).
    virtual boost::asio::awaitable<transport::Connection> connect_to_unlocked(transport::Endpoint endpoint,
                                                                              transport::EndpointAddr addr) = 0;
};

}  // namespace nimbrel::connection
