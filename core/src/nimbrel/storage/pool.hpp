// StoragePool: the four connections of an identity's database, each behind an
// asynchronous mutex. A borrower gets the first free connection (0 to 3) at
// once, or else waits, first come first served, for connection 0.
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
    // Which of the four connections this is (0 to 3).
    std::size_t index() const { return index_; }

private:
    runtime::AsyncMutex::Guard lock_;
    Storage* storage_;
    std::size_t index_;
};

class StoragePool {
public:
    static constexpr std::size_t kConnections = 4;

    // Opens connection 0 with the schema sequence, then connections 1 to 3.
    // Synchronous: the caller blocks until the schema is ready.
    static std::shared_ptr<StoragePool> open(const std::filesystem::path& path,
                                             const OpenOptions& options = {});

    // The first connection whose lock is free, trying 0, 1, 2, 3 without
    // waiting; when all are held, waits in arrival order for connection 0.
    boost::asio::awaitable<StorageGuard> get();

    // Same choice without waiting: nothing when all four are held.
    std::optional<StorageGuard> try_get();

    StoragePool(const StoragePool&) = delete;
    StoragePool& operator=(const StoragePool&) = delete;

private:
    struct Entry {
        runtime::AsyncMutex mutex;
        std::unique_ptr<Storage> storage;
    };
    StoragePool() = default;
    std::array<Entry, kConnections> entries_;
};

// "Now" of the database operations taken from the node's clock.
ClockFn clock_fn(std::shared_ptr<runtime::Clock> clock);

}  // namespace nimbrel::storage
