// The auto-reconnect task.
#include "nimbrel/connection/reconnect.hpp"

#include <algorithm>
#include <exception>

#include "nimbrel/connection/mesh_links.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {
// Redials a lost mesh link once, after a wait that grows with the peer's streak. start_reconnect
// works out the delay from the peer's entry in reconnects_ and spawns auto_reconnect, which
// sleeps, claims the peer, dials without the manager lock and registers the link under it. On
// success reconnected notes the new connection's id and time, and the next start_reconnect for
// that peer compares them with the link it lost.
auto log() { return util::logger("connection"); }
}  // namespace

bool MeshStreams::start_reconnect(const NodeId& peer, SocketAddr target, const transport::Connection& lost) {
    auto delay = limits_.reconnect_delay;
    {
        std::lock_guard lock(reconnect_mutex_);
        auto it = reconnects_.find(peer);
        if (it != reconnects_.end()) {
            const bool made_here = lost && it->second.conn_id == lost.stable_id();
            const bool lived = clock_->now() - it->second.made >= limits_.reconnect_settle;
            // The entry stays in place here, so the streak still lengthens the wait when a
            // different link to this peer is lost later.
            if (made_here && !lived) {
                log()->debug("Not reconnecting a link that a reconnect made and that died at once peer={}",
                             types::id_to_hex(peer));
                return false;
            }
            if (made_here && lived) {
                // The link outlived the settle time, so the streak starts over and this attempt
                // waits only the base delay.
                reconnects_.erase(it);
            } else {
                // With a base of 2 s, a maximum of 10 s and a streak of 4, the delay goes 4, 8,
                // 16, the loop stops and min yields 10 s. Stopping at the maximum also keeps a
                // long streak from doubling without end.
                for (std::uint32_t i = 0; i < it->second.streak && delay < limits_.reconnect_max_delay; ++i) delay *= 2;
                delay = std::min(delay, limits_.reconnect_max_delay);
            }
        }
    }
    return tasks_.spawn(auto_reconnect(shared_from_this(), peer, target, delay));
}

void MeshStreams::reconnected(const NodeId& peer, const transport::Connection& conn) {
    std::lock_guard lock(reconnect_mutex_);
    auto& entry = reconnects_[peer];
    entry.conn_id = conn.stable_id();
    entry.made = clock_->now();
    ++entry.streak;
}

asio::awaitable<void> auto_reconnect(std::shared_ptr<MeshStreams> mesh, NodeId peer, SocketAddr target,
                                     std::chrono::milliseconds delay) {
    {
        auto waiting = mesh->clock().sleep(delay);
        co_await std::move(waiting);
    }
    // Declared outside the locked block so that the claim on the peer outlives the lock and covers
    // the dial and the registration.
    std::optional<PendingConnectGuard> guard;
    {
        auto locking = mesh->manager()->lock();
        auto m = co_await std::move(locking);
        guard = m->try_begin_connect(peer);
    }
    // Connected again meanwhile (a link, a session or a dial in flight).
    if (!guard) co_return;
    if (!transport::is_valid_public_key(peer)) co_return;
    transport::EndpointAddr addr{peer, {}};
    addr.direct_addresses.insert(target);
    transport::Endpoint endpoint;
    {
        auto locking = mesh->manager()->lock();
        auto m = co_await std::move(locking);
        // Taken out under the lock so that the dial, which may be slow, runs without holding up
        // other users of the manager.
        endpoint = m->endpoint;
    }
    const std::string hex = types::id_to_hex(peer);
    transport::Connection conn;
    try {
        auto dialling = connect_to_unlocked(mesh->clock(), std::move(endpoint), std::move(addr));
        conn = co_await std::move(dialling);
    } catch (const std::exception& e) {
        // A cancellation must end the task and not pass for a failed dial. Any other error leaves
        // conn empty, which is handled below because a catch handler cannot co_await the lock.
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Auto-reconnect failed peer={} error={}", hex, e.what());
    }
    if (!conn) {
        auto locking = mesh->manager()->lock();
        auto m = co_await std::move(locking);
        m->notify_growth();
        co_return;
    }
    LastActivity last_activity;
    {
        auto locking = mesh->manager()->lock();
        auto m = co_await std::move(locking);
        // Another path connected the peer during the dial: that link stays.
        if (m->is_connected(peer)) co_return;
        auto registering = register_new_connection(*m, peer, conn, {target}, PeerSlotKind::Local);
        co_await std::move(registering);
        log()->info("Auto-reconnected after unexpected disconnect peer={}", hex);
        m->log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Connection,
                        "Auto-reconnected to " + hex.substr(0, 8), peer);
        auto it = m->connections.find(peer);
        // Stays empty unless the table holds this very connection after registering; the link is
        // then neither recorded nor served.
        if (it != m->connections.end() && it->second.conn == conn) last_activity = it->second.last_activity;
    }
    // Served like every other mesh link, so its streams are answered, it is
    // kept alive, and its loss is cleaned up.
    if (last_activity) {
        // Recorded before serving, so that a loss during serving finds this id and start_reconnect
        // can tell that the link was made here.
        mesh->reconnected(peer, conn);
        mesh->serve(std::move(conn), peer, std::move(last_activity));
    }
}

}  // namespace nimbrel::connection
