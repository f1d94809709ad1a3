// AsyncMutex: a mutex for coroutines. Waiters are served first in, first out,
// and an unlock hands the lock straight to the oldest waiter, so a newcomer
// can never overtake a task that is already waiting.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/wait.hpp"

namespace nimbrel::runtime {

namespace detail {
struct MutexState;
}

class AsyncMutex {
public:
    // Holds the lock; releases it when destroyed (or on release()). Move-only;
    // a default-constructed or moved-from guard holds nothing.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        void release();
        bool owns_lock() const { return state_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::MutexState> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock (FIFO). Cancellable: a cancelled wait leaves the
    // queue and throws boost::system::system_error(operation_aborted).
    //     auto guard = co_await mutex.lock();
    boost::asio::awaitable<Guard> lock();

    // Takes the lock only if it is free and nobody is waiting.
    std::optional<Guard> try_lock();

    bool is_locked() const;
    std::size_t waiters() const;

private:
    std::shared_ptr<detail::MutexState> state_;
};

namespace detail {
struct MutexState {
    mutable std::mutex mutex;
    bool locked = false;
    WaitList<char> waiters;

    void unlock();
    void cancel_wait(std::uint64_t id);
};
}  // namespace detail

}  // namespace nimbrel::runtime
