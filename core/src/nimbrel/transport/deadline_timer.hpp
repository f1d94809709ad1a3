// A one-shot timer of the transport on the endpoint's strand, counting on
// the endpoint's clock: Asio's steady timer for real time, or sleeps of the
// run time's Clock (the virtual clock of tests) when the endpoint was given
// one. Deadlines are nanoseconds of that clock's monotonic time, the same
// numbers the QUIC library is given as timestamps.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "nimbrel/runtime/clock.hpp"

namespace nimbrel::transport::detail {

class DeadlineTimer {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Handler = std::function<void(boost::system::error_code)>;

    // clock null: real time.
    DeadlineTimer(const Strand& strand, std::shared_ptr<runtime::Clock> clock);
    ~DeadlineTimer();
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // Both cancel the waits pending, as Asio's timers do.
    void expires_at(std::uint64_t deadline_ns);
    void expires_after(std::chrono::nanoseconds d);
    // The handler runs on the strand: success at the deadline, or
    // operation_aborted after a cancel or a new deadline.
    template <typename H>
    void async_wait(H&& handler) {
        if (!clock_) {
            timer_.async_wait(std::forward<H>(handler));
        } else {
            wait_on_clock(Handler(std::forward<H>(handler)));
        }
    }
    void cancel();

    // The clock's monotonic time in nanoseconds.
    static std::uint64_t now(const runtime::Clock* clock);

private:
    void wait_on_clock(Handler handler);

    boost::asio::steady_timer timer_;
    std::shared_ptr<runtime::Clock> clock_;
    Strand strand_;
    std::uint64_t deadline_ = 0;
    std::vector<std::shared_ptr<boost::asio::cancellation_signal>> waits_;
};

}  // namespace nimbrel::transport::detail
