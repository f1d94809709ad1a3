// Dial, registration and disconnection of mesh links.
#include "nimbrel/connection/mesh_links.hpp"

#include <exception>
#include <string>

#include "nimbrel/connection/peer_addresses.hpp"
#include "nimbrel/connection/quiet_reads.hpp"
#include "nimbrel/connection/rebalance.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

// Takes a link from dial to registered entry and out again. Dialling only yields a connection;
// registering puts it into the manager's connections map first and brings storage in line
// afterwards, and disconnecting follows the same order before it signals recovery or growth. That
// map is the state shared with other tasks and can change at every co_await, so it is looked up
// afresh after one. Failures of single storage steps do not undo a registration or a
// disconnection, so the map can be ahead of the database.
auto log() { return util::logger("connection"); }

// Runs a write whose failure the node does not act on; logged at trace.
template <class F>
void quietly(const char* what, F&& write) {
    try {
        write();
    } catch (const std::exception& e) {
        log()->trace("Storage step failed step={} error={}", what, e.what());
    }
}

asio::awaitable<transport::Connection> dial(transport::Endpoint endpoint, transport::EndpointAddr addr) {
    // The transport's own handshake limit lies beyond ours, so that ours is
    // what ends a dial that gets no answer.
    transport::DialOptions options{kDialLimit + std::chrono::seconds(1)};
    try {
        auto connecting = endpoint.connect(std::move(addr), transport::kAlpn, options);
        co_return co_await std::move(connecting);
    } catch (const std::exception& e) {
        // Cancellation passes through unchanged: wrapped in an Error it would look like a failed
        // connect, and whoever stopped the dial could not recognise it.
        if (runtime::is_cancellation(e)) throw;
        throw Error(std::string("connect failed: ") + e.what());
    }
}

// The connection is taken by value because the map entry it comes from may be erased while this is
// suspended. The notice is a reference into the awaiting frame.
asio::awaitable<void> send_notice(transport::Connection conn, const protocol::SocialAddressUpdatePayload& notice) {
    auto opening = conn.open_uni();
    auto stream = transport::to_protocol(co_await std::move(opening));
    auto writing = protocol::write_typed_message(*stream, protocol::MessageType::SocialAddressUpdate, notice);
    co_await std::move(writing);
    auto finishing = stream->finish();
    co_await std::move(finishing);
}

// Tells each watcher with a mesh link where `peer` is now; returns how many
// notices went out.
asio::awaitable<std::size_t> notify_watchers(ConnectionManager& m, const NodeId& peer,
                                             const std::vector<NodeId>& watchers,
                                             const types::SocialRouteEntry& route) {
    // Built once and sent unchanged to each watcher.
    protocol::SocialAddressUpdatePayload notice{peer, {}, route.peer_addresses};
    for (const auto& a : route.addresses) notice.addresses.push_back(util::socket_address_text(a));
    std::size_t notified = 0;
    // One deadline covers all the notices, so a long list of slow watchers cannot hold up the
    // registration without bound.
    const auto deadline = m.clock->now() + kWatcherNoticesLimit;
    for (const auto& watcher : watchers) {
        // Looked up again for each watcher, since links can come and go during the previous send;
        // the iterator is not used after the await.
        auto it = m.connections.find(watcher);
        if (it == m.connections.end()) continue;
        auto left = deadline - m.clock->now();
        if (left <= decltype(left)::zero()) {
            log()->debug("Watcher notices out of time peer={}", types::id_to_hex(peer));
            break;
        }
        try {
            // The last notices get only what remains: if one notice may take 5 s and 2 s are left,
            // it gets 2 s.
            auto limit = std::min<runtime::Clock::Duration>(kWatcherNoticeLimit, left);
            auto sending = runtime::timeout(*m.clock, limit, send_notice(it->second.conn, notice));
            bool sent = co_await std::move(sending);
            // Adds 1 for a notice sent in time and 0 for one that ran out of time.
            notified += sent;
        } catch (const std::exception& e) {
            // A watcher that cannot be reached is passed over and the next one is tried;
            // cancellation ends the whole round.
            if (runtime::is_cancellation(e)) throw;
        }
    }
    co_return notified;
}

}  // namespace

// Works on the endpoint and address alone and touches no manager state. A dial that runs out of
// time and one that fails carry different error texts.
asio::awaitable<transport::Connection> connect_to_unlocked(runtime::Clock& clock, transport::Endpoint endpoint,
                                                           transport::EndpointAddr addr) {
    auto limited = runtime::with_timeout(clock, kDialLimit, dial(std::move(endpoint), std::move(addr)),
                                         "connect timed out (15s)");
    co_return co_await std::move(limited);
}

// Also used for a peer that already has an entry, which is then replaced; register_new_connection
// is the variant that keeps the old one.
asio::awaitable<void> register_connection(ConnectionManager& m, const NodeId& peer, transport::Connection conn,
                                          std::vector<SocketAddr> addresses, PeerSlotKind slot_kind) {
    const std::uint64_t now = m.now_ms();
    m.mark_reachable(peer);
    std::optional<SocketAddr> remote;
    // Only the first address becomes the link's remote address; with an empty list it stays unset
    // and the address write below is skipped.
    if (!addresses.empty()) remote = normalize_addr(addresses.front());
    // Done before the first co_await, so other tasks already see the peer as connected while this
    // one waits for storage.
    m.connections[peer] =
        MeshConnection{std::move(conn), remote, std::make_shared<std::atomic<std::uint64_t>>(now), peer, now, slot_kind};
    m.mark_referral_reconnected(peer);

    // Copied out of storage so that the connection is returned before the notices go over the
    // network.
    std::vector<NodeId> watchers;
    std::optional<types::SocialRouteEntry> route;
    if (m.storage) {
        if (!addresses.empty()) {
            auto getting = m.storage->get();
            auto db = co_await std::move(getting);
            // The address the link was made through goes first, never in
            // the place of the others: a link made through a route's or a
            // reconnect's address keeps the peer's other stored addresses.
            quietly("put_reached_addresses_first", [&] { put_reached_addresses_first(*db, peer, addresses); });
        }
        // The connection borrowed for the addresses was released at the end of its block, so the
        // two loans never overlap.
        auto getting = m.storage->get();
        auto db = co_await std::move(getting);
        quietly("add_mesh_peer", [&] { db->add_mesh_peer(peer, slot_kind, 0); });
        if (or_empty([&] { return db->has_social_route(peer); })) {
            quietly("touch_social_route_connect",
                    [&] { db->touch_social_route_connect(peer, addresses, types::ReachMethod::Direct); });
            // Has to be read before the clear below, which would leave nobody to notify.
            watchers = or_empty([&] { return db->get_reconnect_watchers(peer); });
            route = or_empty([&] { return db->get_social_route(peer); });
            // Watchers are consumed by the first registration that finds a
            // route, whether or not they can be told.
            quietly("clear_reconnect_watchers", [&] { db->clear_reconnect_watchers(peer); });
        }
    }
    // The route is needed too, because the notice takes its addresses from it.
    if (!watchers.empty() && route) {
        auto notifying = notify_watchers(m, peer, watchers, *route);
        std::size_t notified = co_await std::move(notifying);
        if (notified > 0) {
            log()->info("Notified watchers of reconnection peer={} notified={}", types::id_to_hex(peer), notified);
        }
    }
    log()->info("Connected to peer peer={} kind={}", types::id_to_hex(peer), types::to_text(slot_kind));
}

asio::awaitable<void> register_new_connection(ConnectionManager& m, const NodeId& peer, transport::Connection conn,
                                              std::vector<SocketAddr> addresses, PeerSlotKind slot_kind) {
    // An existing link wins and the new connection is dropped. Nothing suspends between this check
    // and the insertion in register_connection, so no other task on the same thread can register
    // the peer in between.
    if (m.is_connected(peer)) co_return;
    auto registering = register_connection(m, peer, std::move(conn), std::move(addresses), slot_kind);
    co_await std::move(registering);
}

asio::awaitable<void> disconnect_peer(ConnectionManager& m, const NodeId& peer) {
    // Erased before storage is awaited, so other tasks stop using the link at once. The id is read
    // again further down and must therefore not refer into the entry removed here.
    m.connections.erase(peer);
    m.mark_referral_disconnected(peer);
    // Declared outside the block, so the borrowed connection is held until the function returns;
    // without storage it stays empty.
    std::optional<storage::StorageGuard> db;
    if (m.storage) {
        auto getting = m.storage->get();
        db.emplace(co_await std::move(getting));
        quietly("clear_peer_n2", [&] { (*db)->clear_peer_n2(peer); });
        quietly("clear_peer_n3", [&] { (*db)->clear_peer_n3(peer); });
        quietly("remove_mesh_peer", [&] { (*db)->remove_mesh_peer(peer); });
        if (or_empty([&] { return (*db)->has_social_route(peer); })) {
            quietly("set_social_route_status",
                    [&] { (*db)->set_social_route_status(peer, types::SocialStatus::Disconnected); });
        }
    }
    // Counted after the storage wait, so links that came or went in the meantime are included.
    const std::size_t remaining = m.connections.size();
    log()->debug("Disconnected peer peer={} remaining={}", types::id_to_hex(peer), remaining);
    m.log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Connection,
                   "Disconnected, " + std::to_string(remaining) + " remaining", peer);
    if (remaining == 0) {
        log()->info("Mesh empty, triggering recovery");
        m.log_activity(activity::ActivityLevel::Warn, activity::ActivityCategory::Connection, "Mesh empty");
        m.notify_recovery();
    }
    // Losing the last link gives both signals: with a capacity of 8, 0 remaining triggers recovery
    // and growth, while 7 remaining triggers growth alone.
    if (remaining < m.mesh_capacity()) m.notify_growth();
}

}  // namespace nimbrel::connection
