// The actor's serving of a rebalance: the pass under the manager's lock,
// then its dial plan one entry at a time without the lock, within one limit
// for the whole command. The dials and registrations are bounded, a peer
// whose planned dial failed is marked unreachable, and a link whose
// registration failed is withdrawn and closed.
#include <algorithm>
#include <chrono>
#include <exception>

#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/connection/rebalance.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("connection"); }

// Takes the peer's mesh entry out when it holds `conn`, within the locked
// step's limit; a failure is logged.
asio::awaitable<void> withdraw_link(ConnectionManager& m, ActorServices& services, const NodeId& peer,
                                    const transport::Connection& conn) {
    auto it = m.connections.find(peer);
    if (it == m.connections.end() || !it->second.conn || !conn || it->second.conn.stable_id() != conn.stable_id()) {
        co_return;
    }
    try {
        auto disconnecting = services.disconnect_peer(m, peer);
        auto limited = runtime::timeout(*m.clock, kLockedStepLimit, std::move(disconnecting));
        bool done = co_await std::move(limited);  // never co_await inside a condition (GCC 12)
        if (!done) log()->debug("Withdrawing a link timed out peer={}", types::id_to_hex(peer));
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Withdrawing a link failed peer={} error={}", types::id_to_hex(peer), e.what());
    }
}

asio::awaitable<RebalanceResult> run_pass(const ManagerHandle& manager, ActorServices& services) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    RebalanceResult result;
    try {
        auto pass = rebalance_slots(*m, services);
        result = co_await std::move(pass);
    } catch (const std::exception& e) {
        // A failed pass plans nothing; the caller learns only that nobody connected.
        if (runtime::is_cancellation(e)) throw;
    }
    co_return result;
}

}  // namespace

asio::awaitable<std::vector<NodeId>> serve_rebalance_slots(const ManagerHandle& manager, ActorServices& services,
                                                           std::chrono::milliseconds limit) {
    transport::Endpoint endpoint;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        endpoint = m->endpoint;
        clock = m->clock;
    }
    const auto deadline = clock->now() + limit;
    auto passing = run_pass(manager, services);
    auto result = co_await std::move(passing);

    std::vector<NodeId> connected = std::move(result.connected);
    for (auto& entry : result.plan) {
        // The whole command has one limit: what is left of the plan waits
        // for the next pass.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->now());
        if (left <= std::chrono::milliseconds::zero()) {
            log()->debug("rebalance: out of time, leaving the rest of the plan peer={}", types::id_to_hex(entry.peer));
            break;
        }
        std::optional<PendingConnectGuard> guard;
        {
            auto locking = manager->lock();
            auto m = co_await std::move(locking);
            guard = m->try_begin_connect(entry.peer);
        }
        if (!guard) {
            log()->debug("rebalance: skipping — connect already in flight peer={}", types::id_to_hex(entry.peer));
            continue;
        }
        // Stored only by the registration of a connection made through it,
        // and then beside the peer's other addresses.
        const std::vector<SocketAddr> addresses(entry.addr.direct_addresses.begin(), entry.addr.direct_addresses.end());
        transport::Connection conn;
        bool dial_failed = false;
        try {
            auto dialling = services.connect_to_unlocked(endpoint, entry.addr);
            auto limited = runtime::with_timeout(*clock, std::min<std::chrono::milliseconds>(kDialLimit, left),
                                                 std::move(dialling), "connect timed out (15s)");
            conn = co_await std::move(limited);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Auto-connect failed peer={} error={}", types::id_to_hex(entry.peer), e.what());
            dial_failed = true;
        }
        if (dial_failed) {
            // Not planned again while the mark lasts.
            auto locking = manager->lock();
            auto m = co_await std::move(locking);
            m->mark_unreachable(entry.peer);
            continue;
        }
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        bool registered = true;
        try {
            auto registering = services.register_new_connection(*m, entry.peer, conn, addresses, entry.slot_kind);
            auto limited = runtime::with_timeout(*clock, kLockedStepLimit, std::move(registering),
                                                 "registration timed out (10s)");
            co_await std::move(limited);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Registering an auto-connection failed peer={} error={}", types::id_to_hex(entry.peer),
                         e.what());
            registered = false;
        }
        if (!registered) {
            // A registration cut off may have entered the link already:
            // withdrawn (unless a newer link holds the entry) and closed, so
            // that neither the slot nor the connection outlives the failure.
            auto withdrawing = withdraw_link(*m, services, entry.peer, conn);
            co_await std::move(withdrawing);
            conn.close(0, "registration failed");
            continue;
        }
        log()->info("Auto-connected to peer peer={}", types::id_to_hex(entry.peer));
        connected.push_back(entry.peer);
    }
    co_return connected;
}

}  // namespace nimbrel::connection
