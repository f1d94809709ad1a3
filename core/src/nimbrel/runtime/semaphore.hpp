// Semaphore: a counted set of permits for coroutines. Waiters are served in
// arrival order; a returned permit goes straight to the oldest waiter. Permits
// come back through their scope guard, so an early return or an exception can
// never leak one.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/wait.hpp"

namespace nimbrel::runtime {

namespace detail {
struct SemaphoreState;
}

class Semaphore {
public:
    // One permit; returned when destroyed (or on release()). Move-only.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        void release();
        bool holds() const { return state_ != nullptr; }
        explicit operator bool() const { return holds(); }

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : state_(std::move(s)) {}
        std::shared_ptr<detail::SemaphoreState> state_;
    };

    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits for a permit. Cancellable (operation_aborted; the waiter leaves the queue).
    boost::asio::awaitable<Permit> acquire();

    // A permit now, or none when none is free (or others are already waiting).
    std::optional<Permit> try_acquire();

    std::size_t available() const;
    std::size_t waiters() const;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

namespace detail {
struct SemaphoreState {
    mutable std::mutex mutex;
    std::size_t permits = 0;
    WaitList<char> waiters;

    void release();
    void cancel_wait(std::uint64_t id);
};
}  // namespace detail

}  // namespace nimbrel::runtime
