// The manager's construction, its reads, the referral marks, wake-ups, the
// activity hand-off, reachability marks and the pending-connect set.
#include "nimbrel/connection/connection_manager.hpp"

#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace {
// Reads and updates one node's connection tables in short steps that do not wait, and hands out
// the asynchronous lock under which they run. The lists it returns are built as new vectors, so a
// caller can drop the lock before going through them. The set of dials in flight has a mutex of
// its own: a guard removes its peer from the set when it is dropped, which may happen without the
// manager's lock. Times come from the injected clock, so marks and their ages agree with each
// other.
auto log() { return util::logger("connection"); }
}  // namespace

SocketAddr normalize_addr(const SocketAddr& addr) {
    auto ip = addr.address();
    // The version is tested first because to_v6() throws on an IPv4 address. Mapping both forms to
    // one lets the same host compare equal however its address arrived.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        return SocketAddr(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()), addr.port());
    }
    return addr;
}

PendingConnectGuard& PendingConnectGuard::operator=(PendingConnectGuard&& other) noexcept {
    // Without this test a self-assignment would release the peer that the guard is meant to keep.
    // Otherwise the peer held so far is released before the other one is taken over.
    if (this != &other) {
        release();
        set_ = std::move(other.set_);
        peer_ = other.peer_;
    }
    return *this;
}

void PendingConnectGuard::release() {
    // Emptying `set_` first makes a second call do nothing, and a guard that was moved from has
    // nothing to release either. The local pointer outlives the lock below, so the mutex still
    // exists when it is unlocked.
    auto set = std::move(set_);
    if (!set) return;
    std::lock_guard lock(set->mutex);
    set->peers.erase(peer_);
}

// The slot limits depend on `low_resource`: a mesh of 3 + 7 + 5 = 15 entries with it, 10 + 71 + 20
// = 101 without.
ConnectionManager::ConnectionManager(Config config)
    : endpoint(std::move(config.endpoint)),
      storage(std::move(config.storage)),
      is_anchor(config.is_anchor ? std::move(config.is_anchor) : std::make_shared<std::atomic<bool>>(false)),
      blob_store(std::move(config.blob_store)),
      active_relay_pipes(std::make_shared<std::atomic<std::uint64_t>>(0)),
      activity_log(std::move(config.activity_log)),
      pending_connects(std::make_shared<PendingConnects>()),
      our_node_id(config.our_node_id),
      upnp_external_addr(config.upnp_external_addr),
      bind_addr(config.bind_addr),
      network_key_id(config.network_key_id),
      max_preferred(config.low_resource ? 3 : 10),
      max_local(config.low_resource ? 7 : 71),
      max_wide(config.low_resource ? 5 : 20),
      max_sessions(config.low_resource ? 5 : 20),
      max_relay_pipes(config.low_resource ? 2 : 10),
      low_resource(config.low_resource),
      nat_mapping(config.nat_mapping),
      nat_type(config.nat_type),
      clock(config.clock ? std::move(config.clock) : runtime::system_clock()) {
    // Done in the body because `clock` is declared after `activity_log` and so is initialized
    // later; in the initializer list the log would get a clock that is not yet set.
    if (!activity_log) activity_log = std::make_shared<activity::ActivityLog>(clock);
    started_at_ms = clock->now_ms();
}

std::size_t ConnectionManager::count_kind(PeerSlotKind kind) const {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise. It walks all mesh entries, as no count
    // per kind is kept.
    for (const auto& [id, entry] : connections) n += entry.slot_kind == kind;
    return n;
}

std::vector<NodeId> ConnectionManager::connected_peers() const {
    std::vector<NodeId> out;
    out.reserve(connections.size());
    for (const auto& [id, entry] : connections) out.push_back(id);
    return out;
}

std::vector<ConnectionInfo> ConnectionManager::connection_info() const {
    std::vector<ConnectionInfo> out;
    out.reserve(connections.size());
    for (const auto& [id, entry] : connections) out.push_back({id, entry.slot_kind, entry.connected_at_ms});
    return out;
}

std::vector<MeshLink> ConnectionManager::connection_map() const {
    std::vector<MeshLink> out;
    out.reserve(connections.size());
    // Each link shares the entry's activity counter, so its value keeps moving after the list was
    // made, while the slot kind is fixed as of now.
    for (const auto& [id, entry] : connections) out.push_back({id, entry.conn, entry.slot_kind, entry.last_activity});
    return out;
}

std::optional<transport::Connection> ConnectionManager::get_any_connection(const NodeId& peer) const {
    // A peer may be in both tables; the mesh entry wins.
    if (auto it = connections.find(peer); it != connections.end()) return it->second.conn;
    if (auto it = sessions.find(peer); it != sessions.end()) return it->second.conn;
    return std::nullopt;
}

bool ConnectionManager::is_connected_or_session(const NodeId& peer) const {
    return connections.count(peer) != 0 || sessions.count(peer) != 0;
}

std::size_t ConnectionManager::available_local_slots() const {
    std::size_t local = count_kind(PeerSlotKind::Local);
    // The sizes are unsigned, so a count above the limit would wrap to a huge number without this
    // test. With a limit of 71, 70 entries leave 1 slot, and 71 or more leave 0.
    return local >= max_local ? 0 : max_local - local;
}

// Just a look at the counter; it reserves nothing. With a limit of 10, 9 pipes allow another and
// 10 do not.
bool ConnectionManager::can_accept_relay_pipe() const { return active_relay_pipes->load() < max_relay_pipes; }

void ConnectionManager::mark_referral_disconnected(const NodeId& peer) {
    // The referral is kept and merely stamped, so a reconnect can clear the stamp. A peer without
    // a referral is ignored, not added.
    if (auto it = referrals.find(peer); it != referrals.end()) it->second.disconnected_at_ms = now_ms();
}

void ConnectionManager::mark_referral_reconnected(const NodeId& peer) {
    if (auto it = referrals.find(peer); it != referrals.end()) it->second.disconnected_at_ms.reset();
}

void ConnectionManager::notify_growth() {
    if (growth_tx) growth_tx->notify();
}

void ConnectionManager::notify_recovery() {
    if (recovery_tx) recovery_tx->notify();
}

void ConnectionManager::log_activity(activity::ActivityLevel level, activity::ActivityCategory category,
                                     std::string message, std::optional<NodeId> peer) {
    if (activity_log) activity_log->try_log(level, category, std::move(message), peer);
}

void ConnectionManager::mark_unreachable(const NodeId& peer) {
    // Overwrites an older mark, so each new failure starts the 30 minutes again.
    unreachable[peer] = now_ms();
    log()->debug("Peer marked unreachable (direct failed) peer={}", types::id_to_hex(peer));
}

void ConnectionManager::mark_reachable(const NodeId& peer) {
    if (unreachable.erase(peer) != 0) log()->debug("Peer now marked directly reachable peer={}", types::id_to_hex(peer));
}

bool ConnectionManager::is_likely_unreachable(const NodeId& peer) const {
    auto it = unreachable.find(peer);
    if (it == unreachable.end()) return false;
    // At exactly 1'800'000 ms the mark no longer counts, though it stays in the table. If the
    // clock was set back, age_ms gives 0 and the peer still counts as unreachable.
    return age_ms(now_ms(), it->second) < 1'800'000;
}

void ConnectionManager::add_sticky_n1(const NodeId& peer, std::uint64_t lifetime_ms) {
    // The test below subtracts instead of adding, since the sum itself could wrap. With now =
    // 1'000 and a lifetime of 5'000 the entry becomes 6'000, replacing an earlier one even if that
    // was later.
    std::uint64_t now = now_ms();
    // A lifetime that would run past the end of time keeps the peer for ever.
    sticky_n1[peer] = lifetime_ms > UINT64_MAX - now ? UINT64_MAX : now + lifetime_ms;
}

std::optional<PendingConnectGuard> ConnectionManager::try_begin_connect(const NodeId& peer) {
    if (connections.count(peer) != 0 || sessions.count(peer) != 0) return std::nullopt;
    std::lock_guard lock(pending_connects->mutex);
    // The insert both tests and claims: it reports false when the peer is already in the set, so
    // of two callers just one gets a guard.
    if (!pending_connects->peers.insert(peer).second) return std::nullopt;
    return PendingConnectGuard(pending_connects, peer);
}

boost::asio::awaitable<ManagerCell::Locked> ManagerCell::lock() {
    // The guard moves into the returned object, so the manager stays locked until that object is
    // dropped or unlocked.
    auto guard = co_await mutex_.lock();
    co_return Locked(std::move(guard), manager_);
}

std::optional<ManagerCell::Locked> ManagerCell::try_lock() {
    // Does not wait: when the lock is taken, the caller gets none and has to do without the
    // manager.
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Locked(std::move(*guard), manager_);
}

}  // namespace nimbrel::connection
