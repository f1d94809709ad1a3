// The hourly delivery budget of blob serving: a fixed one-hour window that
// refills at the first consumption after the hour has run out. Lock-free; the
// caller passes the time, so the rules are testable without a clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace nimbrel::blob {

class DeliveryBudget {
public:
    static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::uint64_t kWindowMs = 3'600'000;

    void set(std::uint64_t bytes_per_hour, std::uint64_t now_ms) noexcept;

    // Takes n bytes when at least n remain in the current hour; true when taken.
    bool consume(std::uint64_t n, std::uint64_t now_ms) noexcept;

    std::uint64_t remaining() const noexcept { return remaining_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> remaining_{kUnlimited};
    std::atomic<std::uint64_t> per_hour_{kUnlimited};
    std::atomic<std::uint64_t> window_start_ms_{0};
};

}  // namespace nimbrel::blob
