// ServiceSettings: every period, delay and age the node's background
// services run with, in one record, with the values a running node uses as
// defaults. Tests and the test node shorten them; clamped() keeps any value
// from dividing by zero or spinning: a period of 0 becomes 1 s, the diff
// interval stays within 1 s and the full-state span.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/clock.hpp"

namespace nimbrel::blob {
class BlobStore;
}
namespace nimbrel::storage {
class StoragePool;
}

namespace nimbrel::node {

// The public HTTP server's accept loop, as the HTTP start hands it over: the
// TCP port, the node's database pool, blob store and clock. It returns only
// when it fails (its error is thrown) or is cancelled.
using HttpAcceptLoop = std::function<boost::asio::awaitable<void>(
    std::uint16_t port, std::shared_ptr<storage::StoragePool> storage, std::shared_ptr<blob::BlobStore> blob_store,
    std::shared_ptr<runtime::Clock> clock)>;

struct ServiceSettings {
    // Pull cycle: the period of its ticks, and the age after which a follow
    // counts as stale for the second tier.
    std::uint64_t pull_period_secs = 60;
    std::uint64_t pull_stale_age_ms = 14'400'000;
    // Routing-diff cycle: its interval, and the span after which a tick
    // sends the full N1/N2 state instead of a diff.
    std::uint64_t diff_interval_secs = 120;
    std::uint64_t full_state_span_secs = 14'400;
    std::uint64_t rebalance_period_secs = 600;
    // Social check-ins: the period; a route not seen for a whole period is due.
    std::uint64_t social_checkin_period_secs = 3600;
    std::uint64_t anchor_register_period_secs = 600;
    // Recovery: the settle before a pass.
    std::uint64_t recovery_settle_ms = 2000;
    // Bootstrap connectivity check: the first wait, the period, and how long
    // the default anchor stays a sticky neighbour after a reconnect.
    std::uint64_t bootstrap_check_delay_secs = 86'400;
    std::uint64_t bootstrap_check_period_secs = 86'400;
    std::uint64_t bootstrap_sticky_ms = 86'400'000;
    // Replication: the first wait, the period, and the age of the own posts
    // it offers.
    std::uint64_t replication_delay_secs = 120;
    std::uint64_t replication_period_secs = 600;
    std::uint64_t replication_window_ms = 259'200'000;
    std::uint64_t eviction_period_secs = 300;

    // The built-in default anchor's connect string, which bootstrap and the
    // bootstrap connectivity check read; none: no default anchor (this
    // build carries none; users name anchors in anchors.json).
    std::optional<std::string> default_anchor;

    // The public HTTP server's accept loop; none: no HTTP server starts.
    HttpAcceptLoop http_accept_loop;

    // Periods of 0 become 1 s; the full-state span at least 1 s, the diff
    // interval 1 s up to that span. Delays and ages are kept as given.
    ServiceSettings clamped() const;
};

// Reads a JSON object of the settings above, keyed by their field names
// (for example {"pull_period_secs": 1, "diff_interval_secs": 2}); fields not
// named keep their defaults. Fails with "unknown service setting: <key>" or
// "service setting <key> must be an unsigned integer", or the JSON reader's
// message. The result is not clamped.
ServiceSettings read_service_settings(std::string_view json_text);

}  // namespace nimbrel::node
