// Timers on either clock; the virtual one's sleeps are coroutines whose
// cancellation stands for the timer's cancel.
#include "nimbrel/transport/deadline_timer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

namespace nimbrel::transport::detail {

namespace asio = boost::asio;

// Without a clock this reads steady_clock, so deadlines compare only with readings of the same
// clock.
std::uint64_t DeadlineTimer::now(const runtime::Clock* clock) {
    const auto t = clock ? clock->now() : std::chrono::steady_clock::now();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

DeadlineTimer::DeadlineTimer(const Strand& strand, std::shared_ptr<runtime::Clock> clock)
    : timer_(strand), clock_(std::move(clock)), strand_(strand) {}

DeadlineTimer::~DeadlineTimer() { cancel(); }

void DeadlineTimer::expires_at(std::uint64_t deadline_ns) {
    // Earlier waits end here; the new deadline serves only waits started afterwards.
    cancel();
    deadline_ = deadline_ns;
    if (!clock_) {
        timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(deadline_ns)));
    }
}

void DeadlineTimer::expires_after(std::chrono::nanoseconds d) {
    // A negative d counts as zero: with the clock at 0, -5 ns would otherwise wrap to a huge
    // deadline.
    expires_at(now(clock_.get()) + static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0)));
}

void DeadlineTimer::wait_on_clock(Handler handler) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    waits_.push_back(signal);
    const auto at = runtime::Clock::Instant(
        std::chrono::duration_cast<runtime::Clock::Instant::duration>(std::chrono::nanoseconds(deadline_)));
    asio::co_spawn(
        strand_,
        [](std::shared_ptr<runtime::Clock> clock, runtime::Clock::Instant at) -> asio::awaitable<void> {
            // Parameters, not captures: the lambda is a temporary, and the coroutine frame must
            // own what it uses while asleep.
            co_await clock->sleep_until(at);
        }(clock_, at),
        asio::bind_cancellation_slot(
            signal->slot(), [this_signal = signal, handler = std::move(handler)](std::exception_ptr e) {
                // Any exception from the sleep, not just a cancellation, reaches the handler as
                // operation_aborted.
                handler(e ? asio::error::operation_aborted : boost::system::error_code());
            }));
}

void DeadlineTimer::cancel() {
    if (!clock_) {
        timer_.cancel();
        return;
    }
    // Moved out first, because emit runs slot handlers at once and one may start a new wait, which
    // would change the list being walked.
    auto waits = std::move(waits_);
    waits_.clear();
    for (auto& s : waits) s->emit(asio::cancellation_type::all);
}

}  // namespace nimbrel::transport::detail
