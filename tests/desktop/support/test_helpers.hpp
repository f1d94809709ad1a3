// Small helpers the command tests share: an id as the page writes it, a wait
// for a condition with a bound on real time, and the list of every module
// that logs (for a capture that must see all of them).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::desktop::testing {

// The 64 lowercase hex digits of an id.
inline std::string hex(const types::Id32& id) { return types::id_to_hex(id); }

// Polls `done` until it holds or 20 s of real time pass (a hang guard: a
// loaded machine only makes it slower).
inline bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every module that logs, at every level.
inline std::vector<std::string> every_module() {
    return {"node",      "desktop", "connection", "handlers", "storage", "network",
            "web",       "transport", "import",   "identity", "group_key_distribution",
            "discovery", "upnp",    "stun",       "runtime",  "http",    "export",
            "crypto",    "announcement", "dispatcher"};
}

}  // namespace nimbrel::desktop::testing
