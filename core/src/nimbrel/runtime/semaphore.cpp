// Semaphore: FIFO permits with hand-over to the oldest waiter.
#include "nimbrel/runtime/semaphore.hpp"

namespace nimbrel::runtime {

namespace detail {

// Counts free permits and passes a returned one directly to the oldest waiter. The count rises
// only when the queue is empty, so free permits and waiters never exist together. Acquiring tries
// the fast path, then parks, and the resulting Permit gives its unit back through here.
void SemaphoreState::release() {
    WaitHandler next;
    {
        std::lock_guard lock(mutex);
        if (waiters.empty()) {
            ++permits;
            return;
        }
        // The count stays untouched: with 1 permit held and one waiter, it remains 0 as the permit
        // changes hands, and returns to 1 on the next release.
        next = std::move(waiters.pop_front().handler);
    }
    complete(std::move(next));
}

void SemaphoreState::cancel_wait(std::uint64_t id) {
    std::optional<WaitList<char>::Entry> entry;
    {
        std::lock_guard lock(mutex);
        // A queued waiter has taken nothing from the count, so removing it needs no adjustment.
        entry = waiters.remove(id);
    }
    if (entry) complete(std::move(entry->handler), asio::error::operation_aborted);
}

}  // namespace detail

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Semaphore::Permit::release() {
    if (auto state = std::move(state_)) state->release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
    // Starting from 0, acquire can only wait until cancelled, since units come back solely through
    // a Permit.
    state_->permits = permits;
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
    if (auto permit = try_acquire()) co_return std::move(*permit);
    std::weak_ptr<detail::SemaphoreState> weak = state_;
    auto parked = detail::park_on(weak, [](detail::SemaphoreState& s, detail::WaitHandler& h) -> std::optional<std::uint64_t> {
        if (s.permits > 0 && s.waiters.empty()) {
            --s.permits;
            return std::nullopt;
        }
        return s.waiters.push(std::move(h), 0);
    });
    co_await std::move(parked);
    // The unit was already taken in the callback or handed over by release.
    co_return Permit(detail::relock(weak));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->permits == 0 || !state_->waiters.empty()) return std::nullopt;
    --state_->permits;
    return Permit(state_);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
}

std::size_t Semaphore::waiters() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace nimbrel::runtime
