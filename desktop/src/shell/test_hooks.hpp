// Test-mode commands that reach the shell's platform services (notifications,
// dialogs, the browser hand-over, the resume event) and what the shell
// recorded, so that the real window can be checked from the page.
#pragma once

#include <atomic>

#include "dispatcher.hpp"
#include "shell/window.hpp"

namespace nimbrel::desktop::shell {

void add_shell_test_commands(Dispatcher& dispatcher, Shell& shell, std::atomic<int>& resumes);

}  // namespace nimbrel::desktop::shell
