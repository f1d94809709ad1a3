// VirtualClock: a Clock for tests. Time stands still until the test moves it
// with advance(); every sleep (and so every interval and timeout) that falls
// due fires in deadline order, and the io_context runs until idle after each,
// so a day of 600 s cycles runs in milliseconds and always the same way.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/wait.hpp"

namespace nimbrel::runtime {

namespace detail {
struct VirtualClockState {
    std::mutex mutex;
    Clock::Instant now{};
    std::uint64_t start_ms = 0;
    Clock::Instant start{};
    std::uint64_t next_id = 1;
    std::map<std::pair<Clock::Instant, std::uint64_t>, WaitHandler> sleepers;

    void cancel_wait(std::uint64_t id);
};
}  // namespace detail

class VirtualClock final : public Clock {
public:
    // 2025-06-15T12:00:00Z, an arbitrary fixed start for reproducible tests.
    static constexpr std::uint64_t kDefaultStartMs = 1'750'000'000'000;

    // `io` is the context the tests' coroutines run on; advance() and
    // run_until_idle() drive it. Call them from the test's own thread, never
    // from inside a handler of `io`.
    explicit VirtualClock(boost::asio::io_context& io, std::uint64_t start_ms = kDefaultStartMs);

    std::uint64_t now_ms() const override;
    Instant now() const override;
    boost::asio::awaitable<void> sleep_until(Instant deadline) override;

    // Runs every ready handler of the io_context, then moves time forward by
    // `by` one due sleep at a time (earliest first; equal deadlines in the
    // order they were set), running the io_context until idle after each.
    void advance(Duration by);

    // Runs the io_context's ready handlers until none is left (time does not move).
    void run_until_idle();

    // Number of sleeps (including those behind intervals and timeouts) waiting.
    std::size_t sleepers() const;

    // Number of sleeps ever set, so that a test can tell a new wait from an
    // old one that has not gone yet.
    std::uint64_t sleeps_started() const;

private:
    boost::asio::io_context& io_;
    std::shared_ptr<detail::VirtualClockState> state_;
};

}  // namespace nimbrel::runtime
