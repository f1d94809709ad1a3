// AsyncRwLock: arrival-order read-write lock with hand-over on release.
#include "nimbrel/runtime/rw_lock.hpp"

namespace nimbrel::runtime {

namespace detail {

// Hands out read and write holds in arrival order from one queue. Each release, and each cancelled
// wait, updates the state and runs this grant loop under the mutex, which collects the handlers to
// wake. They are completed only after the mutex is released. The counters are updated here on
// behalf of the woken waiter, so it resumes already owning its hold.
void RwLockState::grant(std::vector<WaitHandler>& woken) {
    while (!waiters.empty() && !writer) {
        bool wants_write = waiters.front().payload;
        if (wants_write) {
            // A writer at the front stops the loop until the readers are gone. With a free lock
            // and the queue read, read, write, read, readers becomes 2 and the last two stay
            // queued; when both readers release, the writer alone is granted.
            if (readers != 0) break;
            writer = true;
        } else {
            ++readers;
        }
        woken.push_back(std::move(waiters.pop_front().handler));
    }
}

namespace {
void wake_all(std::vector<WaitHandler>& woken) {
    for (auto& h : woken) complete(std::move(h));
}
}  // namespace

void RwLockState::release_read() {
    std::vector<WaitHandler> woken;
    {
        std::lock_guard lock(mutex);
        --readers;
        grant(woken);
    }
    wake_all(woken);
}

void RwLockState::release_write() {
    std::vector<WaitHandler> woken;
    {
        std::lock_guard lock(mutex);
        writer = false;
        grant(woken);
    }
    wake_all(woken);
}

void RwLockState::cancel_wait(std::uint64_t id) {
    std::optional<WaitList<bool>::Entry> entry;
    std::vector<WaitHandler> woken;
    {
        std::lock_guard lock(mutex);
        entry = waiters.remove(id);
        // A writer that gives up may have been all that held readers back.
        if (entry) grant(woken);
    }
    if (entry) complete(std::move(entry->handler), asio::error::operation_aborted);
    wake_all(woken);
}

}  // namespace detail

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    if (auto guard = try_read()) co_return std::move(*guard);
    std::weak_ptr<detail::RwLockState> weak = state_;
    auto parked = detail::park_on(weak, [](detail::RwLockState& s, detail::WaitHandler& h) -> std::optional<std::uint64_t> {
        // Tested again because the state may have changed since try_read failed. A non-empty queue
        // also sends a reader to the back, even while only readers hold the lock.
        if (!s.writer && s.waiters.empty()) {
            ++s.readers;
            return std::nullopt;
        }
        return s.waiters.push(std::move(h), false);
    });
    co_await std::move(parked);
    co_return ReadGuard(detail::relock(weak));
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    if (auto guard = try_write()) co_return std::move(*guard);
    std::weak_ptr<detail::RwLockState> weak = state_;
    auto parked = detail::park_on(weak, [](detail::RwLockState& s, detail::WaitHandler& h) -> std::optional<std::uint64_t> {
        if (!s.writer && s.readers == 0 && s.waiters.empty()) {
            s.writer = true;
            return std::nullopt;
        }
        return s.waiters.push(std::move(h), true);
    });
    co_await std::move(parked);
    // The writer flag was set by the callback or by grant, so the guard only takes over the duty
    // to clear it.
    co_return WriteGuard(detail::relock(weak));
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
    std::lock_guard lock(state_->mutex);
    if (state_->writer || !state_->waiters.empty()) return std::nullopt;
    ++state_->readers;
    return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
    std::lock_guard lock(state_->mutex);
    if (state_->writer || state_->readers != 0 || !state_->waiters.empty()) return std::nullopt;
    state_->writer = true;
    return WriteGuard(state_);
}

std::size_t AsyncRwLock::readers() const {
    std::lock_guard lock(state_->mutex);
    return state_->readers;
}

bool AsyncRwLock::write_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->writer;
}

}  // namespace nimbrel::runtime
