// Notices that the computer slept by comparing the boot clock (which runs on
// during suspend) with the monotonic clock (which stops): a gap that grew by
// more than the threshold between two looks is a resume. Time comes in as
// arguments so that the rule is tested without sleeping.
#pragma once

#include <chrono>
#include <optional>

namespace nimbrel::desktop::shell {

class SleepDetector {
public:
    using Duration = std::chrono::nanoseconds;

    explicit SleepDetector(Duration threshold = std::chrono::seconds(5)) : threshold_(threshold) {}

    // One look at both clocks; true when the computer slept since the last look.
    bool observe(Duration boot_time, Duration monotonic_time);

    // Reads CLOCK_BOOTTIME and CLOCK_MONOTONIC.
    static Duration boot_now();
    static Duration monotonic_now();

private:
    Duration threshold_;
    std::optional<Duration> last_gap_;
};

}  // namespace nimbrel::desktop::shell
