// AsyncRwLock: a read-write lock for coroutines. Many readers or one writer.
// Fair in arrival order: once a writer waits, later readers queue behind it,
// so a stream of readers cannot starve a writer (and vice versa).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/wait.hpp"

namespace nimbrel::runtime {

namespace detail {
struct RwLockState;
}

class AsyncRwLock {
public:
    // A shared (read) or exclusive (write) hold; released when destroyed or on
    // release(). Move-only; default-constructed or moved-from holds nothing.
    template <bool Exclusive>
    class BasicGuard {
    public:
        BasicGuard() = default;
        BasicGuard(BasicGuard&& other) noexcept : state_(std::move(other.state_)) {}
        BasicGuard& operator=(BasicGuard&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        BasicGuard(const BasicGuard&) = delete;
        BasicGuard& operator=(const BasicGuard&) = delete;
        ~BasicGuard() { release(); }

        void release();
        bool owns_lock() const { return state_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }

    private:
        friend class AsyncRwLock;
        explicit BasicGuard(std::shared_ptr<detail::RwLockState> s) : state_(std::move(s)) {}
        std::shared_ptr<detail::RwLockState> state_;
    };
    using ReadGuard = BasicGuard<false>;
    using WriteGuard = BasicGuard<true>;

    AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Both waits are cancellable (operation_aborted, the waiter leaves the queue).
    boost::asio::awaitable<ReadGuard> read();
    boost::asio::awaitable<WriteGuard> write();

    // Succeed only when the hold can be granted at once without overtaking a waiter.
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();

    std::size_t readers() const;
    bool write_locked() const;

private:
    std::shared_ptr<detail::RwLockState> state_;
};

namespace detail {
struct RwLockState {
    mutable std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    WaitList<bool> waiters;  // payload: true = wants to write

    void release_read();
    void release_write();
    void cancel_wait(std::uint64_t id);
    // With the mutex held: grants holds to the queue's front, in order.
    void grant(std::vector<WaitHandler>& woken);
};
}  // namespace detail

template <bool Exclusive>
void AsyncRwLock::BasicGuard<Exclusive>::release() {
    if (auto state = std::move(state_)) {
        if constexpr (Exclusive) {
            state->release_write();
        } else {
            state->release_read();
        }
    }
}

}  // namespace nimbrel::runtime
