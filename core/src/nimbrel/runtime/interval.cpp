// Interval: periodic ticks on a Clock, with burst or skip catch-up.
#include "nimbrel/runtime/interval.hpp"

#include <stdexcept>

namespace nimbrel::runtime {

Interval::Interval(Clock& clock, Clock::Duration period, MissedTicks missed)
    : clock_(clock), period_(period), missed_(missed), next_(clock.now()) {
    if (period <= Clock::Duration::zero()) throw std::invalid_argument("interval period must be positive");
}

boost::asio::awaitable<Clock::Instant> Interval::tick() {
    Clock::Instant due = next_;
    auto sleep = clock_.sleep_until(due);
    co_await std::move(sleep);
    Clock::Instant now = clock_.now();
    Clock::Instant following = due + period_;
    if (missed_ == MissedTicks::skip && following <= now) {
        // Skip every slot that already passed; land on the first one ahead.
        auto behind = (now - due) / period_;
        following = due + period_ * (behind + 1);
    }
    next_ = following;
    co_return due;
}

void Interval::reset() { next_ = clock_.now() + period_; }

}  // namespace nimbrel::runtime
