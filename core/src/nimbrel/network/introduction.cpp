// Introduction, punch, and the punched connection's place.
#include "nimbrel/network/introduction.hpp"

#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/connection/port_scan_punch.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/relay_introduce.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

// Reaches a peer through an introducer and files the punched connection. The introducer's reply
// gives the addresses, which are filtered and then punched with both sides' NAT profiles. The
// result becomes a session, or goes to register_as_mesh, which runs the initial exchange,
// registers the link, writes its row and serves it, in that order. Failures are thrown as errors
// for the caller, while cancellation passes through unwrapped.
auto log() { return util::logger(kLogTarget); }

// Closes a connection this node gives up on, so the peer learns at once.
void release(transport::Connection& conn, const char* reason) {
    // An empty handle is skipped and the handle is emptied afterwards, so a second call does
    // nothing.
    if (conn) conn.close(0, reason);
    conn = transport::Connection{};
}

}  // namespace

// The exchange comes before the registration, so a peer that refuses never takes a local slot
// here.
asio::awaitable<void> register_as_mesh(const Outbound& out, transport::Connection conn, NodeId peer) {
    if (peer == out.node_id) {
        release(conn, "cannot mesh with self");
        throw Error("cannot mesh with self");
    }
    auto gathering = outbound_exchange_self(out);
    auto self = co_await std::move(gathering);
    connection::InitialExchangeOutcome outcome;
    // Catches everything, cancellation included: closing the connection needs no wait, so it is
    // done in both cases before the same exception is thrown on.
    std::exception_ptr failed;
    try {
        auto exchanging = connection::initial_exchange_connect(*out.clock, conn, *out.storage, peer, std::move(self));
        outcome = co_await std::move(exchanging);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        release(conn, "initial exchange failed");
        std::rethrow_exception(failed);
    }
    // A refusal is an answer and not an exception: the punched path works, so it is kept open as a
    // session. The throw afterwards tells the caller that there is no mesh link, although the peer
    // can now be reached.
    if (const auto* refused = std::get_if<connection::ExchangeRefused>(&outcome)) {
        log()->info("Mesh refused after hole punch, keeping as session peer={} redirect={}", types::id_to_hex(peer),
                    refused->redirect ? fmt::format("{:?}", refused->redirect->n) : std::string("None"));
        auto adding = out.conn->add_session(peer, conn, types::SessionReachMethod::Holepunch, std::nullopt);
        co_await std::move(adding);
        throw Error(kMeshRefused);
    }
    std::vector<SocketAddr> no_addresses;
    std::exception_ptr unregistered;
    try {
        auto registering = out.conn->register_connection(peer, conn, types::PeerSlotKind::Local, no_addresses);
        co_await std::move(registering);
    } catch (...) {
        // The exception is parked because co_await is not allowed inside a handler and the
        // withdrawal has to wait. Cancellation leaves at once, without starting that wait.
        unregistered = std::current_exception();
        if (runtime::is_cancellation(unregistered)) throw;
    }
    if (unregistered) {
        // The registration is withdrawn first, in case it had partly taken effect, then the
        // connection is closed and the first error is thrown on.
        auto withdrawing = withdraw_registration(out, peer, conn);
        co_await std::move(withdrawing);
        release(conn, "registration failed");
        std::rethrow_exception(unregistered);
    }
    if (out.storage) {
        auto getting = out.storage->get();
        auto db = co_await std::move(getting);
        try {
            db->add_mesh_peer(peer, types::PeerSlotKind::Local, 0);
        } catch (const std::exception&) {
            // The link stands without its row; the next registration writes it.
        }
    }
    auto serving = serve_mesh_link(out, peer);
    co_await std::move(serving);
}

asio::awaitable<void> connect_via_introduction_inner(const Outbound& out, NodeId target, NodeId introducer,
                                                     bool as_mesh) {
    // Both checks come before any request, so the introducer is not asked for a link to ourselves
    // or to a target already connected.
    if (target == out.node_id) throw Error("cannot introduce to self");
    auto asking = out.conn->is_connected(target);
    if (co_await std::move(asking)) co_return;

    protocol::RelayIntroduceResultPayload reply;
    try {
        auto introducing = send_relay_introduce_standalone(out, introducer, target, 0);
        // The timeout has its own handler ahead of the general one to keep its fixed message.
        // Other errors get a prefix: "stream closed" becomes "introduction failed: stream closed".
        reply = co_await std::move(introducing);
    } catch (const RelayIntroduceTimedOut&) {
        throw Error("introduction timed out");
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        throw Error(fmt::format("introduction failed: {}", e.what()));
    }
    // A rejection without a reason leaves the text after the colon empty.
    if (!reply.accepted) throw Error(fmt::format("introduction rejected: {}", reply.reject_reason.value_or("")));

    // The relay chooses the list: only usable addresses, at most 16, are
    // punched (and logged).
    auto dialer = out.punch_dialer();
    // The dialer is made first because the filter needs its bound sockets; the same dialer then
    // does the punching.
    auto addresses = connection::introduced_punch_addresses(dialer->bound_sockets(), reply.target_addresses);
    log()->info("Introduction accepted, hole punching (30s window) target={} addrs={}", types::id_to_hex(target),
                addresses);
    auto profiling = out.conn->our_nat_profile();
    const auto ours = co_await std::move(profiling);
    types::NatProfile theirs;
    {
        // The block gives the storage handle back before the punch, which can take 30 s, so other
        // users do not wait for it.
        auto getting = out.storage->get();
        auto db = co_await std::move(getting);
        theirs = db->get_peer_nat_profile(target);
    }
    auto punching = connection::hole_punch_with_scanning(std::move(dialer), target, std::move(addresses), ours, theirs);
    auto punched = co_await std::move(punching);
    // An empty result means that no address answered within the window; there is no connection to
    // close.
    if (!punched) throw Error("hole punch failed after 30s");

    if (!as_mesh) {
        auto adding = out.conn->add_session(target, *punched, types::SessionReachMethod::Holepunch, std::nullopt);
        co_await std::move(adding);
        out.conn->mark_reachable(target);
        co_return;
    }
    // Marked before the registration, because that throws when the target refuses the mesh, and
    // the punch has already shown that the target can be reached.
    out.conn->mark_reachable(target);
    auto registering = register_as_mesh(out, std::move(*punched), target);
    co_await std::move(registering);
}

asio::awaitable<void> connect_via_introduction(const Outbound& out, NodeId target, NodeId introducer) {
    // With false the exchange is never run, so a mesh refusal cannot come from this call.
    auto connecting = connect_via_introduction_inner(out, target, introducer, false);
    co_await std::move(connecting);
}

}  // namespace nimbrel::network
