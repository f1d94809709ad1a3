// Commands that exist only in test mode: they exercise the dispatcher and the
// bridge (round trips, failures, late and out-of-order answers, large
// arguments) without any node behind them.
#pragma once

#include "dispatcher.hpp"

namespace nimbrel::desktop {

void add_test_commands(Dispatcher& dispatcher);

}  // namespace nimbrel::desktop
