// The clock-jump rule behind the resume fallback.
#include "shell/sleep_detector.hpp"

#include <time.h>

namespace nimbrel::desktop::shell {

namespace {
SleepDetector::Duration read_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

bool SleepDetector::observe(Duration boot_time, Duration monotonic_time) {
    Duration gap = boot_time - monotonic_time;
    bool slept = last_gap_ && gap - *last_gap_ > threshold_;
    last_gap_ = gap;
    return slept;
}

SleepDetector::Duration SleepDetector::boot_now() { return read_clock(CLOCK_BOOTTIME); }
SleepDetector::Duration SleepDetector::monotonic_now() { return read_clock(CLOCK_MONOTONIC); }

}  // namespace nimbrel::desktop::shell
