// Opening the pool and borrowing connections.
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::storage {

std::shared_ptr<StoragePool> StoragePool::open(const std::filesystem::path& path,
                                               const OpenOptions& options) {
    // The constructor is private, which rules out make_shared; a member function can still call
    // new.
    std::shared_ptr<StoragePool> pool(new StoragePool());
    // Connections opened so far close with the pool if a later one fails.
    pool->entries_[0].storage = Storage::open(path, options);
    // Starts at 1 because connection 0 is already open and has run the schema sequence the
    // secondary connections build on.
    for (std::size_t i = 1; i < kConnections; ++i) {
        pool->entries_[i].storage = Storage::open_secondary(path, options);
    }
    pool->network_state_.storage = Storage::open_secondary(path, options, Durability::NetworkState);
    return pool;
}

std::optional<StorageGuard> StoragePool::try_get() {
    for (std::size_t i = 0; i < kConnections; ++i) {
        if (auto lock = entries_[i].mutex.try_lock()) {
            // The lock moves into the guard, so the connection stays taken until the borrower
            // drops it.
            return StorageGuard(std::move(*lock), *entries_[i].storage, i);
        }
    }
    return std::nullopt;
}

boost::asio::awaitable<StorageGuard> StoragePool::get() {
    if (auto guard = try_get()) co_return std::move(*guard);
    // Once queued here, a borrower waits for connection 0 even if another one becomes free first.
    auto lock = co_await entries_[0].mutex.lock();
    co_return StorageGuard(std::move(lock), *entries_[0].storage, 0);
}

boost::asio::awaitable<StorageGuard> StoragePool::network_state() {
    auto lock = co_await network_state_.mutex.lock();
    co_return StorageGuard(std::move(lock), *network_state_.storage, kNetworkStateIndex);
}

ClockFn clock_fn(std::shared_ptr<runtime::Clock> clock) {
    // The closure shares ownership, so the clock lives as long as the function does.
    return [clock = std::move(clock)] { return clock->now_ms(); };
}

}  // namespace nimbrel::storage
