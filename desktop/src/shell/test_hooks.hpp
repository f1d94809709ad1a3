// Test-mode commands that reach the shell's platform services (notifications,
// dialogs, the browser hand-over, the resume event) and what the shell
// recorded, so that the real window can be checked from the page; and the
// shell's probes for the benchmarks: the main loop's longest stall,
// a command's in-process dispatch time, a bare message handler beside the
// bridge, and the start-up mark's observer.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstdint>

#include "dispatcher.hpp"
#include "shell/window.hpp"

namespace nimbrel::desktop::shell {

void add_shell_test_commands(Dispatcher& dispatcher, Shell& shell, std::atomic<int>& resumes);

// The longest gap between the ticks of a 1 ms timer on a main loop: how long
// the loop was held by anything else. The timer has high priority, so that a
// gap is the work that held the loop, not the other sources' turns that a
// free loop runs anyway. It starts with the first reset (no test that never
// asks pays for a thousand wake-ups a second) and stops with the probe.
class StallProbe {
public:
    struct Reading {
        bool running = false;
        std::int64_t longest_gap_us = 0;  // since the reset; from the reset to the first tick counts
        std::int64_t ticks = 0;
        std::int64_t since_reset_us = 0;
    };

    // `context`: the main loop's context (the default one when null).
    explicit StallProbe(GMainContext* context = nullptr);
    ~StallProbe();
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;

    // Starts the timer if it is not running, and starts a new reading.
    void reset();
    [[nodiscard]] Reading read() const;

private:
    static gboolean on_tick(gpointer self);

    GMainContext* context_;
    GSource* source_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> reset_at_{0};
    std::atomic<std::int64_t> last_tick_{0};
    std::atomic<std::int64_t> longest_{0};
    std::atomic<std::int64_t> ticks_{0};
};

struct ProbeOptions {
    // Injects the start-up observer: once the welcome screen's ready button
    // is enabled, the page calls `test_start_mark` (test_commands.hpp).
    bool start_mark = false;
};

// `test_stall_reset` (no arguments) starts a new reading of the main loop's
// probe; `test_stall_read` answers {"running", "longestGapUs", "ticks",
// "sinceResetUs"} and, with `reset: true`, starts a new reading right after.
// The bare handler `nimbrel_bare` (a script message handler beside the
// bridge, no dispatcher behind it) takes [text, answer length], reads the
// text out of the message and answers a text of that many characters (null
// for 0, at most 64 Mi), so that the bridge's large calls and answers can be
// set beside the least the window must do for them.
void add_shell_probes(Dispatcher& dispatcher, Shell& shell, const ProbeOptions& options);

}  // namespace nimbrel::desktop::shell
