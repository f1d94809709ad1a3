// Interval: a periodic timer on the node's Clock whose first tick is due at
// once. When the owner falls behind (a pass took longer than the period), the
// missed ticks either fire one right after the other until the schedule has
// caught up (burst), or are skipped so the next tick lands on the schedule's
// next slot (skip).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/clock.hpp"

namespace nimbrel::runtime {

enum class MissedTicks {
    burst,  // fixed schedule: late ticks complete at once, one per missed period
    skip,   // late: one tick at once, then the next slot of the schedule
};

class Interval {
public:
    // The clock must outlive the interval. `period` must be positive.
    Interval(Clock& clock, Clock::Duration period, MissedTicks missed = MissedTicks::burst);

    // Waits for the next tick and returns its scheduled time. The first call
    // completes at once. Cancellable (operation_aborted; the schedule is kept).
    boost::asio::awaitable<Clock::Instant> tick();

    // Restarts the schedule so that the next tick is one period from now.
    void reset();

    Clock::Duration period() const { return period_; }

private:
    Clock& clock_;
    Clock::Duration period_;
    MissedTicks missed_;
    Clock::Instant next_;
};

}  // namespace nimbrel::runtime
