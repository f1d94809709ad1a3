// AsyncMutex: FIFO lock with direct hand-over to the oldest waiter.
#include "nimbrel/runtime/mutex.hpp"

namespace nimbrel::runtime {

namespace detail {

// Keeps the lock flag and the wait queue in one block that guards share, while a waiting coroutine
// holds only a weak reference to it. Locking tries the fast path first and parks only if that
// fails; unlocking clears the flag only when nobody waits. Handlers are completed after the inner
// mutex is released.
void MutexState::unlock() {
    WaitHandler next;
    {
        std::lock_guard lock(mutex);
        if (waiters.empty()) {
            locked = false;
            return;
        }
        // The lock stays taken: ownership passes to the oldest waiter.
        next = std::move(waiters.pop_front().handler);
    }
    complete(std::move(next));
}

void MutexState::cancel_wait(std::uint64_t id) {
    std::optional<WaitList<char>::Entry> entry;
    {
        std::lock_guard lock(mutex);
        entry = waiters.remove(id);
    }
    if (entry) complete(std::move(entry->handler), asio::error::operation_aborted);
}

}  // namespace detail

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // Overwriting state_ alone would drop the reference and leave the old lock taken.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutex::Guard::release() {
    // Moving the pointer out first makes a repeated release, or the destructor after it, do
    // nothing.
    if (auto state = std::move(state_)) state->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    std::weak_ptr<detail::MutexState> weak = state_;
    auto parked = detail::park_on(weak, [](detail::MutexState& s, detail::WaitHandler& h) -> std::optional<std::uint64_t> {
        // The lock may have been freed since try_lock failed, so it is tested again before
        // queuing.
        if (!s.locked && s.waiters.empty()) {
            s.locked = true;
            return std::nullopt;
        }
        return s.waiters.push(std::move(h), 0);
    });
    co_await std::move(parked);
    // The flag is already set here, by the callback or left set by unlock.
    co_return Guard(detail::relock(weak));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked || !state_->waiters.empty()) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
}

std::size_t AsyncMutex::waiters() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace nimbrel::runtime
