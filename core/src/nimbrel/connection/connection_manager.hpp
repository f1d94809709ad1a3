// ConnectionManager: the connection layer's whole state for one node (mesh
// slots, sessions, the anchor's referrals, reachability marks, seen-id
// caches, the last announced shares, the node's NAT and probe state, the
// limits) and the small operations on it. It lives behind one asynchronous
// mutex (ManagerCell below), owned by the connection actor; every method
// here expects that lock held by its caller. It never waits on the network.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/activity/activity_log.hpp"
#include "nimbrel/connection/peer_slots.hpp"
#include "nimbrel/connection/seen_ids.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/mutex.hpp"
#include "nimbrel/runtime/signal.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/network.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::blob {
class BlobStore;
}
namespace nimbrel::storage {
class StoragePool;
}

namespace nimbrel::connection {

using types::NatFiltering;
using types::NatMapping;
using types::NatProfile;
using types::NatType;
using types::NodeId;
using types::PeerSlotKind;
using types::SessionReachMethod;
using types::SocketAddr;

using LastActivity = std::shared_ptr<std::atomic<std::uint64_t>>;

// Milliseconds since the Unix epoch on the node's clock (0 before the epoch).
inline std::uint64_t now_ms(const runtime::Clock& clock) { return clock.now_ms(); }

// `a` minus `b`, or 0 when `b` lies after `a`.
inline std::uint64_t age_ms(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// An IPv4-mapped IPv6 address becomes the plain IPv4 address, same port.
SocketAddr normalize_addr(const SocketAddr& addr);

struct MeshConnection {
    transport::Connection conn;
    std::optional<SocketAddr> remote_addr;
    LastActivity last_activity;
    NodeId node_id{};
    std::uint64_t connected_at_ms = 0;
    PeerSlotKind slot_kind = PeerSlotKind::Local;
};

struct SessionEntry {
    transport::Connection conn;
    std::optional<SocketAddr> remote_addr;
    NodeId node_id{};
    std::uint64_t created_at_ms = 0;
    std::uint64_t last_active_ms = 0;
    SessionReachMethod reach_method = SessionReachMethod::Direct;
};

struct ReferralEntry {
    std::optional<std::uint64_t> disconnected_at_ms;
    std::vector<std::string> addresses;
    NodeId node_id{};
    std::uint64_t registered_at_ms = 0;
    std::uint32_t use_count = 0;
};

// The dials in flight, shared with the guards that release them without the
// manager's lock.
struct PendingConnects {
    std::mutex mutex;
    std::set<NodeId> peers;
};

// Holds one peer in the pending-connect set until it is dropped.
class PendingConnectGuard {
public:
    PendingConnectGuard(std::shared_ptr<PendingConnects> set, NodeId peer) : set_(std::move(set)), peer_(peer) {}
    PendingConnectGuard(PendingConnectGuard&& other) noexcept = default;
    PendingConnectGuard& operator=(PendingConnectGuard&& other) noexcept;
    PendingConnectGuard(const PendingConnectGuard&) = delete;
    PendingConnectGuard& operator=(const PendingConnectGuard&) = delete;
    ~PendingConnectGuard() { release(); }

    const NodeId& peer() const { return peer_; }

private:
    void release();
    std::shared_ptr<PendingConnects> set_;
    NodeId peer_{};
};

// The address peers report seeing this node at, behind its own small lock.
class ObservedAddr {
public:
    std::optional<SocketAddr> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::optional<SocketAddr> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::optional<SocketAddr> value_;
};

// One mesh entry as the connection map lists it.
struct MeshLink {
    NodeId node_id{};
    transport::Connection conn;
    PeerSlotKind slot_kind = PeerSlotKind::Local;
    LastActivity last_activity;
};

struct ConnectionInfo {
    NodeId node_id{};
    PeerSlotKind slot_kind = PeerSlotKind::Local;
    std::uint64_t connected_at_ms = 0;
    bool operator==(const ConnectionInfo&) const = default;
};

// Worm forwards in flight over all askers, unless the network settings say.
inline constexpr std::size_t kDefaultWormForwards = 16;
inline constexpr std::size_t kDefaultSessionsPerAddress = 4;

class ConnectionManager {
public:
    // The constructor's arguments, in the order the network front has them.
    struct Config {
        transport::Endpoint endpoint;
        std::shared_ptr<storage::StoragePool> storage;
        NodeId our_node_id{};
        std::shared_ptr<std::atomic<bool>> is_anchor;
        NodeId network_key_id{};
        std::shared_ptr<blob::BlobStore> blob_store;
        bool low_resource = false;
        std::shared_ptr<activity::ActivityLog> activity_log;
        std::optional<SocketAddr> upnp_external_addr;
        std::optional<SocketAddr> bind_addr;
        NatType nat_type = NatType::Unknown;
        NatMapping nat_mapping = NatMapping::Unknown;
        // Every time the connection layer reads; the system clock when not given.
        std::shared_ptr<runtime::Clock> clock;
    };

    // Never fails. A missing anchor flag or activity log is made fresh.
    explicit ConnectionManager(Config config);
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // ----- state (names are the ones the whole connection layer uses) -----
    std::map<NodeId, MeshConnection> connections;
    transport::Endpoint endpoint;
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<std::atomic<bool>> is_anchor;
    std::shared_ptr<blob::BlobStore> blob_store;
    SeenIds seen_worm_ids;
    // Worm queries being forwarded for askers: one per asker, a few in all.
    std::shared_ptr<PeerSlots> worm_forwards = std::make_shared<PeerSlots>(kDefaultWormForwards);
    std::set<NodeId> last_n1_share;
    std::set<NodeId> last_n2_share;
    std::map<NodeId, SessionEntry> sessions;
    SeenIds seen_intro_ids;
    std::shared_ptr<std::atomic<std::uint64_t>> active_relay_pipes;
    std::map<NodeId, std::uint64_t> unreachable;
    std::map<NodeId, ReferralEntry> referrals;
    std::optional<runtime::SignalSender> growth_tx;
    std::optional<runtime::SignalSender> recovery_tx;
    std::shared_ptr<activity::ActivityLog> activity_log;
    SeenIds seen_probe_ids;
    std::optional<std::string> http_addr;
    std::map<NodeId, std::uint64_t> sticky_n1;
    std::shared_ptr<PendingConnects> pending_connects;
    NodeId our_node_id{};
    std::optional<SocketAddr> upnp_external_addr;
    std::optional<SocketAddr> bind_addr;
    std::atomic<std::uint64_t> diff_seq{0};
    NodeId network_key_id{};
    std::size_t max_preferred = 0;
    std::size_t max_local = 0;
    std::size_t max_wide = 0;
    std::size_t max_sessions = 0;
    // Sessions kept from one remote IP before a new one replaces its own.
    std::size_t max_sessions_per_address = kDefaultSessionsPerAddress;
    // The stored anchors among the session peers, as the last reaping found.
    std::set<NodeId> protected_anchor_sessions;
    std::size_t max_relay_pipes = 0;
    std::uint64_t last_probe_ms = 0;
    std::uint64_t started_at_ms = 0;
    ObservedAddr observed_external_addr;
    bool low_resource = false;
    bool http_capable = false;
    NatMapping nat_mapping = NatMapping::Unknown;
    NatFiltering nat_filtering = NatFiltering::Unknown;
    NatType nat_type = NatType::Unknown;
    std::uint8_t probe_failures = 0;
    std::shared_ptr<runtime::Clock> clock;

    // ----- reads and notifications -----
    std::uint64_t now_ms() const { return clock->now_ms(); }
    std::size_t mesh_capacity() const { return max_preferred + max_local + max_wide; }
    std::size_t count_kind(PeerSlotKind kind) const;
    bool is_connected(const NodeId& peer) const { return connections.count(peer) != 0; }
    std::vector<NodeId> connected_peers() const;
    std::vector<ConnectionInfo> connection_info() const;
    std::vector<MeshLink> connection_map() const;
    // The mesh connection, else the session's, else none.
    std::optional<transport::Connection> get_any_connection(const NodeId& peer) const;
    bool is_connected_or_session(const NodeId& peer) const;
    std::size_t available_local_slots() const;
    bool can_accept_relay_pipe() const;
    NatProfile our_nat_profile() const { return {nat_mapping, nat_filtering}; }

    void mark_referral_disconnected(const NodeId& peer);
    void mark_referral_reconnected(const NodeId& peer);
    void set_growth_tx(runtime::SignalSender tx) { growth_tx = std::move(tx); }
    void set_recovery_tx(runtime::SignalSender tx) { recovery_tx = std::move(tx); }
    void notify_growth();
    void notify_recovery();
    // Appends to the activity log only if its lock is free right now.
    void log_activity(activity::ActivityLevel level, activity::ActivityCategory category, std::string message,
                      std::optional<NodeId> peer = std::nullopt);

    // ----- reachability of peers -----
    void mark_unreachable(const NodeId& peer);
    void mark_reachable(const NodeId& peer);
    // A direct connect failed less than 30 minutes ago.
    bool is_likely_unreachable(const NodeId& peer) const;
    // sticky_n1[peer] = now + lifetime.
    void add_sticky_n1(const NodeId& peer, std::uint64_t lifetime_ms);

    // ----- the node's own anchor self-probe -----
    // A public address, 50 mesh entries, 2 h of uptime, not low-resource,
    // and more than 30 minutes since the last successful probe.
    bool probe_due() const;
    // Counts a success or a failure; two failures in a row revoke the anchor flag.
    void apply_anchor_probe_result(bool success);

    // ----- dials in flight -----
    // Refuses (none) when the peer has a mesh entry, a session or a dial in
    // flight; otherwise the peer is pending until the guard drops.
    std::optional<PendingConnectGuard> try_begin_connect(const NodeId& peer);

    // ----- sessions and admission -----
    // At the table's limit, the longest idle session that reaping would not
    // protect makes room; a remote IP holding max_sessions_per_address
    // sessions makes room from its own instead.
    void add_session(const NodeId& peer, transport::Connection conn, std::optional<SocketAddr> remote_addr,
                     SessionReachMethod method);
    // A referral peer's or a stored anchor's session without a mesh entry.
    bool is_protected_session(const NodeId& peer) const;
    void touch_session(const NodeId& peer);
    bool has_session(const NodeId& peer) const { return sessions.count(peer) != 0; }
    std::vector<NodeId> session_peer_ids() const;
    // Closes sessions idle more than `max_idle_ms`, except those of referral
    // peers and stored anchors without a mesh entry. Reads the database.
    boost::asio::awaitable<void> reap_idle_sessions(std::uint64_t max_idle_ms);
    // Admits an inbound mesh connection (true) or refuses it when the mesh is full.
    bool accept_connection(const NodeId& peer, transport::Connection conn, std::optional<SocketAddr> remote_addr);
};

// The manager behind its asynchronous mutex, shared by the actor, the
// stream handlers and the snapshots they take.
class ManagerCell {
public:
    class Locked {
    public:
        Locked(runtime::AsyncMutex::Guard guard, ConnectionManager& manager)
            : guard_(std::move(guard)), manager_(&manager) {}
        ConnectionManager* operator->() const { return manager_; }
        ConnectionManager& operator*() const { return *manager_; }
        void unlock() { guard_.release(); }

    private:
        runtime::AsyncMutex::Guard guard_;
        ConnectionManager* manager_;
    };

    explicit ManagerCell(ConnectionManager::Config config) : manager_(std::move(config)) {}

    boost::asio::awaitable<Locked> lock();
    std::optional<Locked> try_lock();
    bool is_locked() const { return mutex_.is_locked(); }

private:
    runtime::AsyncMutex mutex_;
    ConnectionManager manager_;
};

using ManagerHandle = std::shared_ptr<ManagerCell>;

inline ManagerHandle make_manager(ConnectionManager::Config config) {
    return std::make_shared<ManagerCell>(std::move(config));
}

}  // namespace nimbrel::connection
