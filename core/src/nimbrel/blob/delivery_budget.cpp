#include "nimbrel/blob/delivery_budget.hpp"

namespace nimbrel::blob {

void DeliveryBudget::set(std::uint64_t bytes_per_hour, std::uint64_t now_ms) noexcept {
    per_hour_.store(bytes_per_hour, std::memory_order_release);
    remaining_.store(bytes_per_hour, std::memory_order_release);
    window_start_ms_.store(now_ms, std::memory_order_release);
}

bool DeliveryBudget::consume(std::uint64_t n, std::uint64_t now_ms) noexcept {
    const std::uint64_t start = window_start_ms_.load(std::memory_order_acquire);
    const std::uint64_t elapsed = now_ms > start ? now_ms - start : 0;
    if (elapsed >= kWindowMs) {
        // Two separate stores: callers crossing the hour together may both
        // refill, so the limit is soft by at most one hour's worth.
        remaining_.store(per_hour_.load(std::memory_order_acquire), std::memory_order_release);
        window_start_ms_.store(now_ms, std::memory_order_release);
    }
    std::uint64_t current = remaining_.load(std::memory_order_acquire);
    while (current >= n) {
        if (remaining_.compare_exchange_weak(current, current - n, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

}  // namespace nimbrel::blob
