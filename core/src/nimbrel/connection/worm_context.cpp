// The snapshot, in one step under the manager's lock.
#include "nimbrel/connection/worm_context.hpp"

#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

// The guard lives until the result has been built, so the tables cannot change halfway through the
// copy.
boost::asio::awaitable<WormContext> snapshot_worm_context(const ManagerHandle& manager, AddressResolver resolve) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    co_return snapshot_locked(*m, manager, std::move(resolve));
}

// The caller must hold the manager's lock, as nothing here takes it. The handle is only stored,
// for the resolver to be called with later.
WormContext snapshot_locked(ConnectionManager& m, const ManagerHandle& manager, AddressResolver resolve) {
    WormContext ctx;
    for (const auto& [id, entry] : m.connections) {
        // Both containers are filled in one pass, so they name the same peers.
        ctx.mesh_connections.emplace_back(id, entry.conn);
        ctx.mesh_ids.insert(id);
    }
    ctx.storage = m.storage;
    ctx.endpoint = m.endpoint;
    ctx.manager = manager;
    ctx.our_node_id = m.our_node_id;
    ctx.clock = m.clock;
    ctx.resolve = std::move(resolve);
    return ctx;
}

// A missing record and a record without addresses give the same empty result.
std::optional<std::string> first_stored_address(storage::Storage& db, const NodeId& node) {
    auto record = db.get_peer_record(node);
    if (!record || record->addresses.empty()) return std::nullopt;
    return storage::socket_addr_text(record->addresses.front());
}

// Mesh peers win over the order of the needles: for needles A, B with only B in the mesh, B is
// returned even if A is a known neighbour further out. The context must outlive the awaiting.
boost::asio::awaitable<std::optional<LocatedNeedle>> locate_needle(const WormContext& ctx,
                                                                   std::vector<NodeId> needles) {
    for (const auto& needle : needles) {
        if (ctx.mesh_ids.count(needle) == 0) continue;
        auto getting = ctx.storage->get();
        auto db = co_await std::move(getting);
        LocatedNeedle found{needle, {}};
        // A mesh peer without a stored address still counts as found, with an empty address list.
        if (auto text = first_stored_address(*db, needle)) found.addresses.push_back(std::move(*text));
        co_return found;
    }
    std::vector<storage::NeighbourHit> hits;
    {
        // The block ends the use of the database before the resolver is awaited, which may take up
        // to kNeedleResolveLimit.
        auto getting = ctx.storage->get();
        auto db = co_await std::move(getting);
        hits = db->find_any_in_n2_n3(needles);
    }
    if (hits.empty()) co_return std::nullopt;
    // Only the first hit is followed up, even if its address cannot be resolved.
    LocatedNeedle found{hits.front().target, {}};
    if (ctx.resolve) {
        try {
            auto resolving = runtime::timeout(*ctx.clock, kNeedleResolveLimit, ctx.resolve(ctx.manager, found.node));
            auto resolved = co_await std::move(resolving);
            // The outer optional is empty on a time-out, the inner one when the resolver has no
            // address.
            if (resolved && *resolved) found.addresses.push_back(std::move(**resolved));
        } catch (const std::exception& e) {
            // Cancellation must pass through so that a stopping task ends; other errors only leave
            // the node without an address.
            if (runtime::is_cancellation(e)) throw;
            util::logger("connection")->trace("Needle resolution failed error={}", e.what());
        }
    }
    co_return found;
}

}  // namespace nimbrel::connection
