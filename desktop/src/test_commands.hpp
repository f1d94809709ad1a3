// Commands that exist only in test mode: they exercise the dispatcher and the
// bridge (round trips, failures, late and out-of-order answers, large
// arguments) without any node behind them, and probes that only read what
// the application was started with.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "dispatcher.hpp"

namespace nimbrel::desktop {

void add_test_commands(Dispatcher& dispatcher);

// `test_unbound_commands` (no arguments) answers
//     {"rows": <rows of the command table>, "unbound": [<names>...]}
// where `unbound` is what commands::install_linked returned at start-up:
// the rows that got no body, in table order.
void add_unbound_probe(Dispatcher& dispatcher, const std::vector<std::string_view>& unbound);

// Milliseconds since the kernel created this process, or nothing when that
// cannot be read. The kernel's own start time of the process (in
// /proc/self/stat, against CLOCK_BOOTTIME) counts what a clock read in main
// would miss: the executable's loading, its libraries' relocation and the
// static initialisers. The kernel keeps it in clock ticks (10 ms where
// USER_HZ is 100), rounded down, so the figure reads up to one tick long.
std::optional<double> ms_since_process_start();

// `test_start_mark` (no arguments) logs and answers the time of its arrival
//     {"sinceStartMs": <ms since the process started, or null>,
//      "sinceMainMs": <ms since `main_entered`>}
// It runs on the caller's thread (the window's, for the page's calls).
void add_start_mark(Dispatcher& dispatcher, std::chrono::steady_clock::time_point main_entered);

}  // namespace nimbrel::desktop
