// The one clock of the node: wall time in ms since the Unix epoch, monotonic
// time, and sleeps. Every module takes a Clock (by reference or shared_ptr)
// instead of reading std::chrono clocks itself, so that tests can swap in the
// VirtualClock (virtual_clock.hpp) and run hours of cycles in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace nimbrel::runtime {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using Instant = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // Wall-clock milliseconds since the Unix epoch (0 if the clock is before it).
    virtual std::uint64_t now_ms() const = 0;

    // Monotonic time, for deadlines, intervals and measuring durations.
    virtual Instant now() const = 0;

    // Suspends the calling coroutine until `deadline` (at once if it passed).
    // Cancellable: throws boost::system::system_error(operation_aborted).
    virtual boost::asio::awaitable<void> sleep_until(Instant deadline) = 0;

    // Suspends for `duration` (zero or negative: resumes at once, still
    // through the executor). Any std::chrono duration converts.
    boost::asio::awaitable<void> sleep(Duration duration);
};

// Real time: std::chrono clocks and asio steady timers on the caller's executor.
class SystemClock final : public Clock {
public:
    std::uint64_t now_ms() const override;
    Instant now() const override;
    boost::asio::awaitable<void> sleep_until(Instant deadline) override;
};

// The process-wide system clock.
std::shared_ptr<Clock> system_clock();

}  // namespace nimbrel::runtime
