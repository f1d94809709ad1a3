// The outbound mesh link.
#include "nimbrel/network/connect_to_peer.hpp"

#include <algorithm>
#include <variant>

#include "nimbrel/connection/mesh_links.hpp"
#include "nimbrel/connection/peer_addresses.hpp"
#include "nimbrel/connection/punch_tables.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/util/hex.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger(kLogTarget); }

}  // namespace

std::optional<RedirectPeer> parse_redirect(const types::PeerWithAddress& redirect, const NodeId& ours,
                                           bool on_loopback) {
    auto decoded = util::hex_decode_array<32>(redirect.n);
    // The id must decode to exactly 32 bytes, that is 64 hex digits. A redirect back to this node
    // is dropped, as there is nobody to dial.
    if (!decoded || *decoded == ours) return std::nullopt;
    RedirectPeer out{*decoded, {}};
    for (const auto& text : redirect.a) {
        // The cap counts addresses kept, not texts read, so entries that are malformed,
        // unpunchable or repeated do not use up places.
        if (out.addresses.size() == connection::kExchangeMaxAddressesPerPeer) break;
        auto parsed = storage::parse_socket_addr(text);
        if (!parsed || !connection::is_punchable_address(*parsed, on_loopback)) continue;
        // Normalizing comes before the duplicate search, so two forms that normalize to the same
        // address take one place.
        auto address = connection::normalize_addr(*parsed);
        if (std::find(out.addresses.begin(), out.addresses.end(), address) == out.addresses.end()) {
            out.addresses.push_back(address);
        }
    }
    // The address list may be empty here; the id alone is still worth returning, and
    // remember_redirect then records just that the peer exists.
    return out;
}

asio::awaitable<void> remember_redirect(const Outbound& out, const std::optional<types::PeerWithAddress>& redirect) {
    if (!redirect) co_return;
    bool on_loopback = false;
    // One loopback socket among those bound is enough to set the flag, which parse_redirect hands
    // to the punchable-address check.
    for (const auto& socket : out.endpoint.bound_sockets()) on_loopback = on_loopback || socket.address().is_loopback();
    auto peer = parse_redirect(*redirect, out.node_id, on_loopback);
    if (!peer) co_return;
    if (out.storage) {
        auto getting = out.storage->get();
        auto db = co_await std::move(getting);
        try {
            if (!peer->addresses.empty()) {
                connection::add_peer_addresses(*db, peer->id, peer->addresses);
            } else if (!db->get_peer_record(peer->id)) {
                db->add_peer(peer->id);  // only known to exist
            }
        } catch (const std::exception&) {
            // The growth loop finds the peer another way or not at all.
        }
    }
    // Growth is woken even when there is no storage or the write failed; only a missing or
    // unusable redirect returns before this point.
    out.conn->notify_growth();
}

asio::awaitable<void> withdraw_registration(const Outbound& out, const NodeId& peer,
                                            const transport::Connection& conn) {
    auto mapping = out.conn->get_connection_map();
    const auto links = co_await std::move(mapping);
    for (const auto& link : links) {
        if (link.node_id != peer) continue;
        // The map may hold a different connection to the same peer, for instance one the peer
        // opened meanwhile. Comparing stable ids makes sure that only the link made by this
        // attempt is taken down and another one survives.
        if (link.conn && conn && link.conn.stable_id() == conn.stable_id()) {
            try {
                auto disconnecting = out.conn->disconnect_peer(peer);
                co_await std::move(disconnecting);
            } catch (const std::exception& e) {
                if (runtime::is_cancellation(e)) throw;
                // The connection is closed next: its loop's clean-up tries again.
                log()->debug("Withdrawing a registration failed peer={} error={}", types::id_to_hex(peer), e.what());
            }
        }
        // The search ends at the first entry for the peer, whether or not it was this connection.
        co_return;
    }
}

namespace {

// `dialled` is shared with connect_to_peer, which reads it after a timeout. The steps put the
// connection there as soon as the dial succeeds, so the caller can still clean up when this
// coroutine was cut short.
asio::awaitable<void> connect_steps(const Outbound& out, NodeId peer, transport::EndpointAddr address,
                                    std::shared_ptr<transport::Connection> dialled);

}  // namespace

asio::awaitable<void> connect_to_peer(const Outbound& out, NodeId peer, transport::EndpointAddr address) {
    // A request to connect to oneself counts as done, not as an error.
    if (peer == out.node_id) co_return;
    // Every step has its own limit; this one bounds them together, so that a
    // caller (the growth loop) always moves on to its next candidate.
    auto dialled = std::make_shared<transport::Connection>();
    auto limited =
        runtime::timeout(*out.clock, kConnectToPeerLimit, connect_steps(out, peer, std::move(address), dialled));
    // True means the steps finished in time. An error thrown by a step passes straight through;
    // such steps do their own withdrawing and closing.
    if (co_await std::move(limited)) co_return;
    // Empty when the limit struck during the dial, in which case there is no registration to undo.
    // Otherwise the entry is withdrawn first, while it can still be matched to this connection,
    // and the connection is closed after that.
    if (*dialled) {
        auto withdrawing = withdraw_registration(out, peer, *dialled);
        co_await std::move(withdrawing);
        dialled->close(0, "connect timed out");
    }
    throw Error(kConnectToPeerTimedOut);
}

namespace {

asio::awaitable<void> connect_steps(const Outbound& out, NodeId peer, transport::EndpointAddr address,
                                    std::shared_ptr<transport::Connection> dialled) {
    auto asking = out.conn->is_connected(peer);
    // An existing mesh link is success: no second dial and no second handshake.
    if (co_await std::move(asking)) co_return;

    // Nothing is stored before the dial: an address that answers no dial
    // must not take the place of the peer's stored ones. Registration adds
    // it to them once the connection stands.
    const std::vector<SocketAddr> addresses(address.direct_addresses.begin(), address.direct_addresses.end());

    auto dialling = connection::connect_to_unlocked(*out.clock, out.endpoint, std::move(address));
    transport::Connection conn = co_await std::move(dialling);
    *dialled = conn;

    // Cleaning up needs co_await, which is not allowed inside a handler, so the exception is
    // stored, the clean-up runs after the try block and the stored exception is rethrown. The
    // exchange below follows the same pattern.
    std::exception_ptr unregistered;
    try {
        auto registering = out.conn->register_connection(peer, conn, types::PeerSlotKind::Local, addresses);
        co_await std::move(registering);
    } catch (...) {
        unregistered = std::current_exception();
        if (runtime::is_cancellation(unregistered)) throw;
    }
    if (unregistered) {
        // Registration may fail before or after its entry was made; withdrawing does nothing when
        // the map holds no entry for this connection, so both cases are covered.
        auto withdrawing = withdraw_registration(out, peer, conn);
        co_await std::move(withdrawing);
        conn.close(0, "registration failed");
        std::rethrow_exception(unregistered);
    }

    // From here on the link is registered, before the peer has accepted it, so each way out other
    // than acceptance has to withdraw it again.
    auto gathering = outbound_exchange_self(out);
    auto self = co_await std::move(gathering);
    connection::InitialExchangeOutcome outcome;
    std::exception_ptr failed;
    try {
        auto exchanging = connection::initial_exchange_connect(*out.clock, conn, *out.storage, peer, std::move(self));
        outcome = co_await std::move(exchanging);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // A link that never completed its handshake must not hold a slot
        // until the upkeep notices, nor stay open: registration started its
        // stream loop, which ends only with the connection.
        auto withdrawing = withdraw_registration(out, peer, conn);
        co_await std::move(withdrawing);
        conn.close(0, "initial exchange failed");
        std::rethrow_exception(failed);
    }

    if (const auto* accepted = std::get_if<connection::ExchangeAccepted>(&outcome)) {
        // A duplicate identity raises the flag and is reported, but the link is kept and served
        // like any other accepted one.
        if (accepted->duplicate_active) {
            if (out.duplicate_detected) out.duplicate_detected->store(true);
            log()->warn("Duplicate identity detected by anchor — this identity is active elsewhere peer={}",
                        types::id_to_hex(peer));
            out.log_activity(activity::ActivityLevel::Warn, activity::ActivityCategory::Connection,
                             "Duplicate identity active on network");
        }
        // Still awaited under connect_to_peer's overall limit, so this call has to return once
        // serving is set up and must not last as long as the link.
        auto serving = serve_mesh_link(out, peer);
        co_await std::move(serving);
        co_return;
    }

    // The outcome is either accepted or refused, and the accepted case has returned, so this
    // std::get cannot throw.
    const auto& refused = std::get<connection::ExchangeRefused>(outcome);
    auto withdrawing = withdraw_registration(out, peer, conn);
    co_await std::move(withdrawing);
    conn.close(0, "mesh refused");
    // The redirect peer is not dialled here: it is stored and the growth loop is woken. This
    // happens before the throw, because the caller sees only the refusal.
    if (refused.redirect) {
        log()->info("Mesh refused, trying redirect peer peer={} redirect={}", types::id_to_hex(peer),
                    refused.redirect->n);
        auto remembering = remember_redirect(out, refused.redirect);
        co_await std::move(remembering);
    }
    // connect_to_anchor recognises a refusal by this text and falls back to a session, so the
    // wording and its search string have to change together.
    throw Error(kMeshRefused);
}

}  // namespace

}  // namespace nimbrel::network
