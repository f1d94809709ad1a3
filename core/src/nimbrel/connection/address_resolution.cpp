// Local and mesh-wide address resolution.
#include "nimbrel/connection/address_resolution.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "nimbrel/connection/address_request.hpp"
#include "nimbrel/connection/quiet_reads.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("connection"); }

using Reporters = std::vector<std::pair<NodeId, transport::Connection>>;

// The reporters that have a mesh link, in the order listed, with their links.
asio::awaitable<Reporters> linked(const ManagerHandle& manager, const std::vector<NodeId>& ids) {
    // The manager stays locked only for this lookup. The links are copied out, so the requests
    // that follow run without the lock; ids without a mesh link are dropped.
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    Reporters out;
    for (const auto& id : ids) {
        if (auto it = m->connections.find(id); it != m->connections.end()) out.emplace_back(id, it->second.conn);
    }
    co_return out;
}

// Asks the reporters strictly in turn and stops at the first that returns an address. An answer
// without one and a failed request both lead to the next reporter, so three silent reporters cost
// up to 3 × 5 s = 15 s before this gives up.
asio::awaitable<std::optional<std::string>> ask(runtime::Clock& clock, const Reporters& reporters,
                                                const NodeId& target) {
    for (const auto& [id, conn] : reporters) {
        try {
            auto asking = request_address(clock, conn, target, kReporterLimit);
            auto address = co_await std::move(asking);
            if (address) co_return address;
        } catch (const std::exception& e) {
            // Cancellation must leave the loop; treated as an ordinary failure, it would only move
            // a cancelled caller on to the next reporter.
            if (runtime::is_cancellation(e)) throw;
            log()->trace("Address request failed peer={} error={}", types::id_to_hex(id), e.what());
        }
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<transport::EndpointAddr>> resolve_peer_addr_local(ConnectionManager& m,
                                                                               const NodeId& peer) {
    // The key is checked first because the result is built around it as a transport address.
    if (!transport::is_valid_public_key(peer) || !m.storage) co_return std::nullopt;
    auto getting = m.storage->get();
    auto db = co_await std::move(getting);
    std::optional<SocketAddr> first;
    // A record that exists but lists no addresses counts as missing, so the social route is still
    // tried.
    auto record = or_empty([&] { return db->get_peer_record(peer); });
    if (record && !record->addresses.empty()) {
        first = record->addresses.front();
    } else {
        auto route = or_empty([&] { return db->get_social_route(peer); });
        if (route && !route->addresses.empty()) first = route->addresses.front();
    }
    if (!first) co_return std::nullopt;
    transport::EndpointAddr addr{peer, {}};
    addr.direct_addresses.insert(*first);
    co_return addr;
}

// Goes from the cheapest source to the dearest: the stored record or route, then N2 reporters,
// then N3 reporters. The local steps return text without any network traffic, and each later step
// runs only when those before it gave nothing.
asio::awaitable<std::optional<std::string>> resolve_address_unlocked(const ManagerHandle& manager,
                                                                    const NodeId& target) {
    // These shared pointers are copied out under the lock, so the storage and the clock stay
    // usable after the manager is released.
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        storage = m->storage;
        clock = m->clock;
        if (m->is_connected(target)) {
            // A connected target is answered from its record alone.
            if (!storage) co_return std::nullopt;
            auto getting = storage->get();
            auto db = co_await std::move(getting);
            auto record = db->get_peer_record(target);
            if (!record || record->addresses.empty()) co_return std::nullopt;
            co_return util::socket_address_text(record->addresses.front());
        }
    }
    if (!storage) co_return std::nullopt;
    std::vector<NodeId> n2;
    {
        auto getting = storage->get();
        auto db = co_await std::move(getting);
        auto route = db->get_social_route(target);
        // Unlike the local resolution, a route counts only while its status is Online; otherwise
        // the reporters are asked.
        if (route && route->status == types::SocialStatus::Online && !route->addresses.empty()) {
            co_return util::socket_address_text(route->addresses.front());
        }
    }
    {
        // The database handle lives only in this block, so it is given back before any reporter is
        // asked.
        auto getting = storage->get();
        auto db = co_await std::move(getting);
        n2 = db->find_in_n2(target);
    }
    {
        // The links are looked up at this point, so a reporter that has lost its mesh link since
        // it was recorded is skipped.
        auto listing = linked(manager, n2);
        auto reporters = co_await std::move(listing);
        auto asking = ask(*clock, reporters, target);
        auto address = co_await std::move(asking);
        if (address) co_return address;
    }
    // N3 is read only after every linked N2 reporter has failed to give an address.
    std::vector<NodeId> n3;
    {
        auto getting = storage->get();
        auto db = co_await std::move(getting);
        n3 = db->find_in_n3(target);
    }
    auto listing = linked(manager, n3);
    auto reporters = co_await std::move(listing);
    auto asking = ask(*clock, reporters, target);
    // An empty result here means that no source knew an address; it is not an error.
    co_return co_await std::move(asking);
}

}  // namespace nimbrel::connection
