// The system clock: the only place where the node reads real time.
#include "nimbrel/runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::runtime {

namespace asio = boost::asio;

// Relative sleeps are turned into absolute deadlines on the monotonic clock and passed to the
// virtual sleep_until, so a subclass supplies its own notion of time there. Wall time comes from a
// separate source and plays no part in sleeping.
asio::awaitable<void> Clock::sleep(Duration duration) {
    co_await sleep_until(now() + duration);
}

std::uint64_t SystemClock::now_ms() const {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A negative count cast to unsigned would wrap to a huge timestamp.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Clock::Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SystemClock::sleep_until(Instant deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace nimbrel::runtime
