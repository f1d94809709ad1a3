// StoragePool: the connections of an identity's database, each behind an
// asynchronous mutex. Four serve every write of what the user made and any
// read: a borrower gets the first free one (0 to 3) at once, or else waits,
// first come first served, for connection 0. A fifth, borrowed by name,
// writes network state without waiting for the disk (Durability::NetworkState).
#pragma once

#include <array>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/mutex.hpp"
#include "nimbrel/storage/storage.hpp"

namespace nimbrel::storage {

// Exclusive use of one connection until the guard is dropped.
class StorageGuard {
public:
    StorageGuard(runtime::AsyncMutex::Guard lock, Storage& storage, std::size_t index)
        : lock_(std::move(lock)), storage_(&storage), index_(index) {}
    StorageGuard(StorageGuard&&) noexcept = default;
    StorageGuard& operator=(StorageGuard&&) noexcept = default;

    Storage* operator->() const { return storage_; }
    Storage& operator*() const { return *storage_; }
    // Which connection this is: 0 to 3, or kNetworkStateIndex.
    std::size_t index() const { return index_; }

private:
    runtime::AsyncMutex::Guard lock_;
    Storage* storage_;
    std::size_t index_;
};

class StoragePool {
public:
    static constexpr std::size_t kConnections = 4;
    static constexpr std::size_t kNetworkStateIndex = kConnections;

    // Opens connection 0 with the schema sequence, then connections 1 to 3,
    // then the network-state connection. Synchronous: the caller blocks until
    // the schema is ready.
    static std::shared_ptr<StoragePool> open(const std::filesystem::path& path,
                                             const OpenOptions& options = {});

    // The first connection whose lock is free, trying 0, 1, 2, 3 without
    // waiting; when all are held, waits in arrival order for connection 0.
    boost::asio::awaitable<StorageGuard> get();

    // Same choice without waiting: nothing when all four are held.
    std::optional<StorageGuard> try_get();

    // The network-state connection, waited for first come first served. Its
    // commits return before the disk holds them, so only facts this node
    // learns again from its peers are written through it: peer records and
    // their addresses, NAT, HTTP and role rows (peers), mesh rows
    // (mesh_peers), the rings peers report (reachable_n2, reachable_n3),
    // the connect stamps of social routes, known anchors, replica sightings
    // (post_replicas) and other nodes' profiles. Posts, deletes, keys,
    // follows and anything else the user made go through get().
    boost::asio::awaitable<StorageGuard> network_state();

    StoragePool(const StoragePool&) = delete;
    StoragePool& operator=(const StoragePool&) = delete;

private:
    struct Entry {
        runtime::AsyncMutex mutex;
        std::unique_ptr<Storage> storage;
    };
    StoragePool() = default;
    std::array<Entry, kConnections> entries_;
    Entry network_state_;
};

// "Now" of the database operations taken from the node's clock.
ClockFn clock_fn(std::shared_ptr<runtime::Clock> clock);

}  // namespace nimbrel::storage
