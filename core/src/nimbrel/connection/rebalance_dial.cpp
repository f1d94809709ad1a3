// The actor's serving of a rebalance: the pass under the manager's lock,
// then its dial plan one entry at a time without the lock, within one limit
// for the whole command. The dials and registrations are bounded, and a peer
// whose planned dial failed is marked unreachable.
#include <algorithm>
#include <chrono>
#include <exception>

#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/connection/rebalance.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("connection"); }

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
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        endpoint = m->endpoint;
        storage = m->storage;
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
        const std::vector<SocketAddr> addresses(entry.addr.direct_addresses.begin(), entry.addr.direct_addresses.end());
        if (!addresses.empty() && storage) {
            auto getting = storage->get();
            auto db = co_await std::move(getting);
            try {
                db->upsert_peer(entry.peer, addresses, std::nullopt);
            } catch (const std::exception& e) {
                log()->trace("Recording a planned peer failed error={}", e.what());
            }
        }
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
        try {
            auto registering = services.register_new_connection(*m, entry.peer, std::move(conn), addresses,
                                                                entry.slot_kind);
            auto limited = runtime::with_timeout(*clock, kLockedStepLimit, std::move(registering),
                                                 "registration timed out (10s)");
            co_await std::move(limited);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Registering an auto-connection failed peer={} error={}", types::id_to_hex(entry.peer),
                         e.what());
            continue;
        }
        log()->info("Auto-connected to peer peer={}", types::id_to_hex(entry.peer));
        connected.push_back(entry.peer);
    }
    co_return connected;
}

}  // namespace nimbrel::connection
