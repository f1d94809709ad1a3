// A stand-in for the layers that will serve the actor's network commands:
// each hook answers as the test sets it up.
#pragma once

#include <functional>

#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::connection::test {

// Implements ActorServices inside the process: registering and disconnecting edit the manager's
// connections table directly, while the other calls give fixed answers. A test assigns a
// std::function member to change an answer or to hold a coroutine at a chosen point. The two
// searches answer through their Reply argument, the other calls through the awaitable they return.
// A failure therefore reaches the caller by one of two routes, depending on the call.
class FakeServices : public ActorServices {
public:
    // Called without a test for emptiness, unlike the other hooks, so a replacement must be
    // callable: an empty std::function throws std::bad_function_call.
    std::function<std::optional<AnchorProbeData>()> probe_data = [] { return std::nullopt; };
    std::function<boost::asio::awaitable<AnchorProbeOutcome>(AnchorProbeData)> run_probe;
    // Counts runs of register_connection, so a register_new_connection that finds the peer
    // connected leaves it unchanged.
    int registered = 0;
    // Runs after the table entry is made, before the registration returns:
    // what a registration that stalls on its database row would do.
    std::function<boost::asio::awaitable<void>()> after_register;

    boost::asio::awaitable<void> register_connection(ConnectionManager& m, const NodeId& peer,
                                                     transport::Connection conn, std::vector<SocketAddr>,
                                                     PeerSlotKind kind) override {
        ++registered;
        // Assigning through the key replaces an entry already held for this peer, so registering
        // twice leaves one entry but counts two.
        m.connections[peer] = MeshConnection{std::move(conn), {}, std::make_shared<std::atomic<std::uint64_t>>(0),
                                             peer, m.now_ms(), kind};
        // If this hook throws, the exception reaches the caller while the table entry and the
        // raised count both stay.
        if (after_register) co_await after_register();
    }
    boost::asio::awaitable<void> register_new_connection(ConnectionManager& m, const NodeId& peer,
                                                         transport::Connection conn, std::vector<SocketAddr> a,
                                                         PeerSlotKind kind) override {
        // For a connected peer the held entry stays as it is, and the new connection is dropped
        // along with this coroutine's parameters.
        if (!m.is_connected(peer)) co_await register_connection(m, peer, std::move(conn), std::move(a), kind);
    }
    boost::asio::awaitable<void> disconnect_peer(ConnectionManager& m, const NodeId& peer) override {
        m.connections.erase(peer);
        co_return;
    }
    boost::asio::awaitable<std::optional<transport::EndpointAddr>> resolve_peer_addr_local(ConnectionManager&,
                                                                                          const NodeId&) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<std::optional<std::string>> resolve_address_unlocked(const ManagerHandle&,
                                                                                const NodeId&) override {
        throw Error("no route");
        // Never reached, but it makes the function a coroutine: without it the throw would happen
        // at the call instead of when the awaitable is awaited.
        co_return std::nullopt;
    }
    // A worm search's work before its answer (none), when set.
    std::function<boost::asio::awaitable<void>()> worm;
    boost::asio::awaitable<void> run_worm_lookup(const ManagerHandle&, const NodeId&,
                                                 Reply<std::optional<types::WormResult>> reply) override {
        try {
            if (worm) co_await worm();
        } catch (...) {
            // The hook's exception goes to the asker through the reply, not out of this coroutine.
            // Returning here keeps the send below from answering a second time.
            reply.fail(std::current_exception());
            co_return;
        }
        reply.send(std::nullopt);
    }
    boost::asio::awaitable<void> run_content_search(const ManagerHandle&, const NodeId&,
                                                    std::optional<types::PostId>, std::optional<types::BlobId>,
                                                    Reply<std::optional<types::WormResult>> reply) override {
        reply.send(std::nullopt);
        co_return;
    }
    boost::asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(const ManagerHandle&, const NodeId&,
                                                                         const types::PostId&) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<PullSyncStats> pull_from_peer(const ManagerHandle&, const NodeId&) override {
        co_return PullSyncStats{3, 1};
    }
    // An engagement fetch's work; none: nothing fetched, at once.
    std::function<boost::asio::awaitable<std::uint64_t>()> engagement;
    boost::asio::awaitable<std::uint64_t> fetch_engagement_from_peer(const ManagerHandle&, const NodeId&) override {
        // An exception from the hook passes straight to the awaiting caller, unlike in the worm
        // search.
        if (engagement) co_return co_await engagement();
        co_return 0;
    }
    boost::asio::awaitable<std::optional<AnchorProbeData>> gather_anchor_probe_data(ConnectionManager&) override {
        co_return probe_data();
    }
    boost::asio::awaitable<AnchorProbeOutcome> run_anchor_probe_unlocked(AnchorProbeData data) override {
        // Without a hook the gathered data goes unread and the outcome is the same for any input.
        if (run_probe) co_return co_await run_probe(std::move(data));
        co_return AnchorProbeOutcome{true, std::nullopt, true};
    }
    boost::asio::awaitable<transport::Connection> connect_to_unlocked(transport::Endpoint,
                                                                      transport::EndpointAddr) override {
        throw Error("no dials here");
        // Unreachable, and needed for the same reason as in resolve_address_unlocked.
        co_return transport::Connection{};
    }
};

}  // namespace nimbrel::connection::test
