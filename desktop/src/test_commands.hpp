// Commands that exist only in test mode: they exercise the dispatcher and the
// bridge (round trips, failures, late and out-of-order answers, large
// arguments) without any node behind them, and probes that only read what
// the application was started with.
#pragma once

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

}  // namespace nimbrel::desktop
