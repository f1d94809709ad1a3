// The inbound mesh upgrade: the offer, the exchange or the refusal.
#include "nimbrel/network/mesh_upgrade.hpp"

#include <fmt/format.h>

#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/connection/mesh_links.hpp"
#include "nimbrel/connection/relays.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/protocol/handshake.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;
using activity::ActivityCategory;
using activity::ActivityLevel;

namespace {

// Settles what becomes of a connection whose peer asked for a mesh link. The connection manager's
// answer picks the path: a refusal is written under a time limit and the connection is filed as a
// session, while an admitted peer is recorded and goes through the initial exchange. Admission
// files the link before the exchange has run, so a failed exchange has to take it out again.
// Failed row writes and a failed refusal write do not change the outcome, and the returned bool
// tells the caller whether to start the mesh stream loop.
auto log() { return util::logger("network"); }

// The first 8 hex digits, 4 bytes of the id, are for the activity text; the log lines carry the
// full id.
std::string short_hex(const NodeId& id) { return types::id_to_hex(id).substr(0, 8); }

// The rows of an admitted peer; storage errors are dropped.
asio::awaitable<void> record_mesh_peer(Network& net, const NodeId& peer, const SocketAddr& remote) {
    if (!net.storage) co_return;
    auto getting = net.storage->network_state();
    auto db = co_await std::move(getting);
    const std::vector<SocketAddr> addresses{remote};
    // One commit for the three rows; each write's failure is its own.
    auto quietly = [](auto&& write) {
        // Used at two levels. Inside the transaction it keeps one failed write from leaving the
        // body and undoing the others; around the transaction it drops a failure of the
        // transaction itself.
        try {
            write();
        } catch (const std::exception&) {
        }
    };
    quietly([&] {
        db->transaction([&] {
            quietly([&] { db->upsert_peer(peer, addresses, std::nullopt); });
            quietly([&] { db->add_mesh_peer(peer, types::PeerSlotKind::Local, 0); });
            // Stays false when the lookup throws, so the route is touched only if it is known to
            // exist.
            bool has_route = false;
            quietly([&] { has_route = db->has_social_route(peer); });
            if (has_route)
                quietly([&] { db->touch_social_route_connect(peer, addresses, types::ReachMethod::Inbound); });
        });
    });
}

// A failed exchange must not leave the peer filed as a mesh link that no
// loop serves; a newer link of the same peer is left alone.
asio::awaitable<void> forget_failed_link(Network& net, const NodeId& peer, const transport::Connection& conn) {
    // The lock is held from the lookup through the removal, so no newer link can take the entry
    // between the check and the disconnect.
    auto locking = net.conn_mgr->lock();
    auto m = co_await std::move(locking);
    auto it = m->connections.find(peer);
    // The peer id alone is not enough: if the peer has reconnected meanwhile, the entry holds a
    // connection with another stable id, and removing it would cut a working link.
    if (it == m->connections.end() || !it->second.conn || it->second.conn.stable_id() != conn.stable_id()) co_return;
    auto disconnecting = connection::disconnect_peer(*m, peer);
    co_await std::move(disconnecting);
}

// Takes the stream by reference, so the caller has to keep it alive until this has ended or been
// cancelled by the time limit.
asio::awaitable<void> write_refusal(protocol::BiStream& stream, protocol::RefuseRedirectPayload payload) {
    try {
        auto writing = protocol::write_typed_message(*stream.send, protocol::MessageType::RefuseRedirect, payload);
        co_await std::move(writing);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
    // Tried even when the write failed, so the send side is still ended where possible.
    try {
        auto finishing = stream.send->finish();
        co_await std::move(finishing);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
}

}  // namespace

asio::awaitable<bool> try_mesh_upgrade(Network& net, transport::Connection conn, NodeId peer, SocketAddr remote,
                                       protocol::BiStream stream) {
    const std::string peer_hex = types::id_to_hex(peer);
    // Passes a copy of the connection handle; this function needs its own later, for the session
    // or to recognise the entry after a failed exchange.
    auto offering = net.conn_handle.accept_connection(peer, conn, remote);
    const bool accepted = co_await std::move(offering);
    log()->info("try_mesh_upgrade: accept_connection result peer={} accepted={}", peer_hex, accepted);

    if (!accepted) {
        // The asking peer is passed along to the pick, and the redirect may be empty, in which
        // case the refusal names nobody.
        auto picking = net.conn_handle.pick_random_redirect_peer(peer);
        auto redirect = co_await std::move(picking);
        protocol::RefuseRedirectPayload payload{std::string(protocol::kSlotsFull), std::move(redirect)};
        // The result is not looked at: whether the refusal went out, failed or ran out of time,
        // the connection is kept as a session. The limit stops a peer that does not read from
        // holding up the caller's stream loop.
        auto writing = runtime::timeout(*net.clock, kRefusalWriteLimit, write_refusal(stream, std::move(payload)));
        co_await std::move(writing);
        // Drops both stream halves now, before the session is filed, while the connection itself
        // stays open.
        stream = {};
        log()->debug("Refused mesh connection (slots full) peer={}", peer_hex);
        auto adding = net.conn_handle.add_session(peer, conn, types::SessionReachMethod::Direct, remote);
        co_await std::move(adding);
        net.conn_handle.log_activity(ActivityLevel::Info, ActivityCategory::Connection,
                                     fmt::format("Refused {} mesh (slots full), added session", short_hex(peer)),
                                     peer);
        // False sends the caller back to serving the connection's ephemeral streams.
        co_return false;
    }

    auto recording = record_mesh_peer(net, peer, remote);
    co_await std::move(recording);

    // This node's side, copied from the manager in one brief lock (the
    // actor would take the same lock once per value).
    connection::ExchangeSelf self;
    self.node_id = net.node_id;
    {
        // The block ends the lock before the exchange, which waits on the peer; holding it that
        // long would block everyone else who needs the manager.
        auto locking = net.conn_mgr->lock();
        auto m = co_await std::move(locking);
        self.anchor_addr = connection::build_anchor_advertised_addr(*m);
        self.nat_type = m->nat_type;
    }
    self.http_capable = net.conn_handle.is_http_capable();
    self.http_addr = net.conn_handle.http_addr();
    self.device_role = net.conn_handle.device_role();

    // The error text is carried out of the handler because the cleanup has to wait and co_await is
    // not allowed inside a catch.
    std::optional<std::string> failure;
    try {
        // The exchange keeps its own time limit from the first byte read.
        auto exchanging = connection::initial_exchange_accept(*net.clock, std::move(stream), *net.storage, peer,
                                                              remote, std::move(self), false);
        co_await std::move(exchanging);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        failure = e.what();
    }
    if (failure) {
        log()->error("Initial exchange failed peer={} error={}", peer_hex, *failure);
        // Must run before returning false, as the caller then starts no mesh loop for the link
        // that admission filed.
        auto forgetting = forget_failed_link(net, peer, conn);
        co_await std::move(forgetting);
        co_return false;
    }

    log()->info("Initial exchange complete (upgraded to mesh) peer={}", peer_hex);
    net.conn_handle.log_activity(ActivityLevel::Info, ActivityCategory::Connection,
                                 fmt::format("Upgraded {} to mesh", short_hex(peer)), peer);
    // Sent only after a successful exchange: the new peer's own neighbours may now be candidates
    // for further links.
    net.conn_handle.notify_growth();
    co_return true;
}

}  // namespace nimbrel::network
