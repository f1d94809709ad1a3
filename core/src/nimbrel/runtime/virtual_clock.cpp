// VirtualClock: test time that moves only when the test says so.
#include "nimbrel/runtime/virtual_clock.hpp"

namespace nimbrel::runtime {

namespace detail {

// Searches linearly because the map is ordered by deadline and the canceller knows just the id. A
// sleep that advance() has already taken out is not found, so its handler is never completed
// twice.
void VirtualClockState::cancel_wait(std::uint64_t id) {
    WaitHandler handler;
    {
        std::lock_guard lock(mutex);
        for (auto it = sleepers.begin(); it != sleepers.end(); ++it) {
            if (it->first.second == id) {
                handler = std::move(it->second);
                sleepers.erase(it);
                break;
            }
        }
    }
    if (handler) complete(std::move(handler), asio::error::operation_aborted);
}

}  // namespace detail

VirtualClock::VirtualClock(boost::asio::io_context& io, std::uint64_t start_ms)
    : io_(io), state_(std::make_shared<detail::VirtualClockState>()) {
    // Monotonic time starts well above zero so that "now - period" stays valid.
    state_->start = Instant{} + std::chrono::hours(24 * 365);
    state_->now = state_->start;
    state_->start_ms = start_ms;
}

std::uint64_t VirtualClock::now_ms() const {
    std::lock_guard lock(state_->mutex);
    // Rounds down to whole milliseconds: 1.5 ms after a start of 1000 reads 1001.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(state_->now - state_->start);
    return state_->start_ms + static_cast<std::uint64_t>(elapsed.count());
}

Clock::Instant VirtualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

boost::asio::awaitable<void> VirtualClock::sleep_until(Instant deadline) {
    std::weak_ptr<detail::VirtualClockState> weak = state_;
    auto parked = detail::park_on(weak, [deadline](detail::VirtualClockState& s, detail::WaitHandler& h) -> std::optional<std::uint64_t> {
        // A deadline already reached continues without parking and uses up no id, so
        // sleeps_started() does not count it.
        if (deadline <= s.now) return std::nullopt;
        std::uint64_t id = s.next_id++;
        // The id in the key keeps equal deadlines apart and in the order they were set.
        s.sleepers.emplace(std::make_pair(deadline, id), std::move(h));
        return id;
    });
    co_await std::move(parked);
}

void VirtualClock::run_until_idle() {
    for (;;) {
        // An io_context that runs out of work stops, and poll() then runs nothing until restart().
        if (io_.stopped()) io_.restart();
        if (io_.poll() == 0) break;
    }
    if (io_.stopped()) io_.restart();
}

void VirtualClock::advance(Duration by) {
    run_until_idle();
    Instant target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->now + by;
    }
    // The earliest sleep is looked up afresh each pass, so sleeps set by woken coroutines count
    // too: advance(25 s) over a loop sleeping 10 s wakes it at 10 s and 20 s, then ends at 25 s.
    for (;;) {
        detail::WaitHandler due;
        {
            std::lock_guard lock(state_->mutex);
            auto first = state_->sleepers.begin();
            if (first == state_->sleepers.end() || first->first.first > target) break;
            if (first->first.first > state_->now) state_->now = first->first.first;
            due = std::move(first->second);
            state_->sleepers.erase(first);
        }
        // Called with the mutex released, since the resumed coroutine may lock it again through
        // now() or sleep_until().
        detail::complete(std::move(due));
        run_until_idle();
    }
    {
        std::lock_guard lock(state_->mutex);
        if (target > state_->now) state_->now = target;
    }
    run_until_idle();
}

std::size_t VirtualClock::sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

std::uint64_t VirtualClock::sleeps_started() const {
    std::lock_guard lock(state_->mutex);
    // Ids start at 1, so the next id less one is the number handed out.
    return state_->next_id - 1;
}

}  // namespace nimbrel::runtime
