// When the node's own anchor self-probe is due, and what its outcome does to
// the probe counters and the anchor flag.
#include <string>

#include "nimbrel/connection/address_rules.hpp"
#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace {
auto log() { return util::logger("connection"); }
}  // namespace

// All conditions must hold: not low on resources, a public address, at least 50 connections,
// enough uptime and enough time since the last probe. A UPnP external address counts as public
// without a look at the endpoint's own.
bool ConnectionManager::probe_due() const {
    if (low_resource) return false;
    bool public_addr = upnp_external_addr.has_value();
    if (!public_addr && endpoint) {
        for (const auto& addr : endpoint.direct_addresses()) {
            if (is_public_address(addr.address())) {
                public_addr = true;
                break;
            }
        }
    }
    if (!public_addr || connections.size() < 50) return false;
    std::uint64_t now = now_ms();
    // Two hours of uptime are enough, but the last probe must be more than 30 minutes old; at
    // exactly 1,800,000 ms it is not yet due.
    return age_ms(now, started_at_ms) >= 7'200'000 && age_ms(now, last_probe_ms) > 1'800'000;
}

void ConnectionManager::apply_anchor_probe_result(bool success) {
    using activity::ActivityCategory;
    using activity::ActivityLevel;
    // Success clears the streak but does not set the anchor flag, which this method only ever
    // takes away.
    if (success) {
        last_probe_ms = now_ms();
        probe_failures = 0;
        log_activity(ActivityLevel::Info, ActivityCategory::Anchor, "Anchor probe succeeded — confirmed reachable");
        log()->info("Anchor probe succeeded — confirmed reachable");
        return;
    }
    // The counter stops at 255; wrapping to 0 would make a long streak look like a fresh start.
    if (probe_failures < UINT8_MAX) ++probe_failures;
    log_activity(ActivityLevel::Warn, ActivityCategory::Anchor,
                 "Anchor probe failed (streak: " + std::to_string(probe_failures) + ")");
    if (probe_failures >= 2) {
        is_anchor->store(false);
        log_activity(ActivityLevel::Warn, ActivityCategory::Anchor, "Anchor status revoked (2 consecutive failures)");
        log()->warn("Anchor status revoked (2 consecutive probe failures)");
    }
}

}  // namespace nimbrel::connection
