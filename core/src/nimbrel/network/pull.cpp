/*
 * Pulls from a single peer, or from each connected peer in turn. The single pull first obtains a
 * connection; if the peer is unreachable it tries the relay's offer, otherwise it hands the
 * connection to the connection layer's pull. The sweep runs that single pull per peer, sums the
 * counts and then asks for an engagement refresh. Handlers that swallow other errors let
 * cancellation through, so a cancelled task stops at once.
 */
#include "nimbrel/network/pull.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "nimbrel/connection/pull_client.hpp"
#include "nimbrel/network/get_connection.hpp"
#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/network/session_relay.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger(kLogTarget); }

}  // namespace

asio::awaitable<PullSyncStats> pull_from_peer(const Network& net, NodeId peer) {
    const Outbound out = outbound_of(net);
    std::optional<transport::Connection> conn;
    // Keeps a copy of the error beyond its handler: C++ forbids co_await inside a catch block, and
    // the relay attempt has to await.
    std::optional<PeerUnreachable> unreachable;
    try {
        auto connecting = get_connection(out, peer);
        conn = co_await std::move(connecting);
    } catch (const PeerUnreachable& e) {
        unreachable = e;
    }
    if (unreachable) {
        // No path, but a relay that introduced us may carry this one request.
        if (!unreachable->relay_offer) throw *unreachable;
        log()->info("Hole punch failed, attempting session relay target={} relay={}", types::id_to_hex(peer),
                    types::id_to_hex(unreachable->relay_offer->relay));
        // Stays empty when the relay attempt throws. The caller then gets the original unreachable
        // error, not the relay's, which only the debug log shows.
        std::optional<PullSyncStats> relayed;
        try {
            auto relaying = pull_via_session_relay(net, *unreachable->relay_offer, peer);
            relayed = co_await std::move(relaying);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Session relay failed error={}", e.what());
        }
        if (!relayed) throw *unreachable;
        co_return *relayed;
    }
    // `conn` is certain to hold a value here, since the unreachable branch always throws or
    // returns and other errors have already left the function.
    auto pulling = connection::pull_from_peer_unlocked(std::move(*conn), net.storage, peer, net.clock, net.node_id);
    const auto got = co_await std::move(pulling);
    co_return PullSyncStats{1, got.new_posts, got.visibility_updates};
}

asio::awaitable<PullSyncStats> pull_from_all(const Network& net) {
    connection::ConnHandle handle = net.conn_handle;
    auto listing = handle.connected_peers();
    const auto peers = co_await std::move(listing);
    PullSyncStats totals;
    for (const auto& peer : peers) {
        PullSyncStats got;
        try {
            auto pulling = pull_from_peer(net, peer);
            got = co_await std::move(pulling);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Pull failed peer={} error={}", types::id_to_hex(peer), e.what());
            // A failed peer adds nothing to the totals and gets no refresh: with three peers and
            // the second failing, peers_pulled ends at 2.
            continue;
        }
        totals.peers_pulled += 1;
        totals.new_posts += got.new_posts;
        totals.visibility_updates += got.visibility_updates;
        // The pull is already counted, so a failed refresh is dropped without changing the totals
        // or stopping the sweep.
        try {
            auto refreshing = handle.fetch_engagement_from_peer(peer);
            co_await std::move(refreshing);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
        }
        if (got.new_posts > 0) log()->info("Pulled posts peer={} posts={}", types::id_to_hex(peer), got.new_posts);
    }
    co_return totals;
}

}  // namespace nimbrel::network
