// The session table (adding with eviction of the longest idle that no
// reaping protects, within a share per remote address; touching, reaping)
// and the admission of inbound mesh connections. All of it runs on
// the locked manager; reaping also waits for one database connection.
#include <set>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace {
auto log() { return util::logger("connection"); }
}  // namespace

bool ConnectionManager::is_protected_session(const NodeId& peer) const {
    return connections.count(peer) == 0 && (referrals.count(peer) != 0 || protected_anchor_sessions.count(peer) != 0);
}

void ConnectionManager::add_session(const NodeId& peer, transport::Connection conn,
                                    std::optional<SocketAddr> remote_addr, SessionReachMethod method) {
    std::uint64_t now = now_ms();
    std::optional<boost::asio::ip::address> source;
    if (remote_addr) source = normalize_addr(*remote_addr).address();
    if (sessions.count(peer) == 0) {
        // Past its address's share a new session replaces that address's
        // longest idle one, so one source cannot push out anyone else's;
        // past the table's size the longest idle unprotected one goes.
        std::size_t same_address = 0;
        auto same_victim = sessions.end();
        auto victim = sessions.end();
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            const auto& entry = it->second;
            const bool protected_entry = is_protected_session(it->first);
            if (source && entry.remote_addr && normalize_addr(*entry.remote_addr).address() == *source) {
                ++same_address;
                if (!protected_entry &&
                    (same_victim == sessions.end() || entry.last_active_ms < same_victim->second.last_active_ms)) {
                    same_victim = it;
                }
            }
            if (protected_entry) continue;
            if (victim == sessions.end() || entry.last_active_ms < victim->second.last_active_ms) victim = it;
        }
        if (same_address >= max_sessions_per_address && same_victim != sessions.end()) {
            victim = same_victim;
        } else if (sessions.size() < max_sessions) {
            victim = sessions.end();
        }
        if (victim != sessions.end()) {
            log()->debug("Evicting idle session for new session peer={}", types::id_to_hex(victim->first));
            sessions.erase(victim);
        }
    }
    sessions[peer] = SessionEntry{std::move(conn), remote_addr, peer, now, now, method};
    log()->info("Added session connection peer={} method={}", types::id_to_hex(peer), types::to_text(method));
}

void ConnectionManager::touch_session(const NodeId& peer) {
    if (auto it = sessions.find(peer); it != sessions.end()) it->second.last_active_ms = now_ms();
}

std::vector<NodeId> ConnectionManager::session_peer_ids() const {
    std::vector<NodeId> out;
    out.reserve(sessions.size());
    for (const auto& [id, entry] : sessions) out.push_back(id);
    return out;
}

boost::asio::awaitable<void> ConnectionManager::reap_idle_sessions(std::uint64_t max_idle_ms) {
    std::uint64_t now = now_ms();
    std::set<NodeId> protected_peers;
    for (const auto& [id, entry] : referrals) {
        if (sessions.count(id) != 0 && connections.count(id) == 0) protected_peers.insert(id);
    }
    if (storage && !sessions.empty()) {
        auto db = co_await storage->get();
        for (const auto& [id, entry] : sessions) {
            // A failed read answers false: that peer goes unprotected this pass.
            if (db->is_peer_anchor(id) && connections.count(id) == 0) protected_peers.insert(id);
        }
    }
    protected_anchor_sessions.clear();
    for (const auto& id : protected_peers) {
        if (referrals.count(id) == 0) protected_anchor_sessions.insert(id);
    }
    std::vector<NodeId> reap;
    for (const auto& [id, entry] : sessions) {
        if (protected_peers.count(id) != 0) continue;
        if (age_ms(now, entry.last_active_ms) > max_idle_ms) reap.push_back(id);
    }
    for (const auto& id : reap) sessions.erase(id);
    if (!reap.empty()) log()->info("Reaped idle sessions count={} kept={}", reap.size(), protected_peers.size());
}

bool ConnectionManager::accept_connection(const NodeId& peer, transport::Connection conn,
                                          std::optional<SocketAddr> remote_addr) {
    if (connections.count(peer) != 0) {
        log()->debug("Replacing existing connection peer={}", types::id_to_hex(peer));
    } else if (connections.size() >= mesh_capacity()) {
        log()->debug("Slots full, rejecting peer={}", types::id_to_hex(peer));
        return false;
    }
    std::uint64_t now = now_ms();
    // A replaced entry does not count against its own successor's slot.
    std::size_t local = count_kind(PeerSlotKind::Local);
    if (auto it = connections.find(peer); it != connections.end() && it->second.slot_kind == PeerSlotKind::Local) --local;
    PeerSlotKind kind = local < max_local ? PeerSlotKind::Local : PeerSlotKind::Wide;
    if (remote_addr) remote_addr = normalize_addr(*remote_addr);
    connections[peer] = MeshConnection{std::move(conn), remote_addr, std::make_shared<std::atomic<std::uint64_t>>(now),
                                       peer, now, kind};
    mark_referral_reconnected(peer);
    return true;
}

}  // namespace nimbrel::connection
