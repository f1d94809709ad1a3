// ServiceSettings: clamping, and the JSON reader of the test node.
#include "nimbrel/node/service_settings.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nimbrel/util/error.hpp"

namespace nimbrel::node {

namespace {

using Field = std::uint64_t ServiceSettings::*;

// Maps each accepted JSON key to a pointer to its member, so one loop can check and assign all of
// them. A setting absent from this table is rejected as unknown: default_anchor and
// http_accept_loop cannot be set from JSON.
const std::vector<std::pair<const char*, Field>>& fields() {
    static const std::vector<std::pair<const char*, Field>> table = {
        {"pull_period_secs", &ServiceSettings::pull_period_secs},
        {"pull_stale_age_ms", &ServiceSettings::pull_stale_age_ms},
        {"diff_interval_secs", &ServiceSettings::diff_interval_secs},
        {"full_state_span_secs", &ServiceSettings::full_state_span_secs},
        {"rebalance_period_secs", &ServiceSettings::rebalance_period_secs},
        {"social_checkin_period_secs", &ServiceSettings::social_checkin_period_secs},
        {"anchor_register_period_secs", &ServiceSettings::anchor_register_period_secs},
        {"recovery_settle_ms", &ServiceSettings::recovery_settle_ms},
        {"bootstrap_check_delay_secs", &ServiceSettings::bootstrap_check_delay_secs},
        {"bootstrap_check_period_secs", &ServiceSettings::bootstrap_check_period_secs},
        {"bootstrap_sticky_ms", &ServiceSettings::bootstrap_sticky_ms},
        {"replication_delay_secs", &ServiceSettings::replication_delay_secs},
        {"replication_period_secs", &ServiceSettings::replication_period_secs},
        {"replication_window_ms", &ServiceSettings::replication_window_ms},
        {"eviction_period_secs", &ServiceSettings::eviction_period_secs},
    };
    return table;
}

}  // namespace

ServiceSettings ServiceSettings::clamped() const {
    ServiceSettings s = *this;
    for (Field period : {&ServiceSettings::pull_period_secs, &ServiceSettings::rebalance_period_secs,
                         &ServiceSettings::social_checkin_period_secs, &ServiceSettings::anchor_register_period_secs,
                         &ServiceSettings::bootstrap_check_period_secs, &ServiceSettings::replication_period_secs,
                         &ServiceSettings::eviction_period_secs, &ServiceSettings::full_state_span_secs}) {
        // Values of 1 or more pass unchanged. The full-state span is in this list because the next
        // clamp uses it as its upper bound.
        s.*period = std::max<std::uint64_t>(s.*period, 1);
    }
    // This must follow the loop: std::clamp is undefined when its upper bound is below its lower
    // one, and a span of 0 has become 1 by now. With a span of 60, an interval of 120 becomes 60
    // and one of 0 becomes 1.
    s.diff_interval_secs = std::clamp<std::uint64_t>(s.diff_interval_secs, 1, s.full_state_span_secs);
    return s;
}

ServiceSettings read_service_settings(std::string_view json_text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception& e) {
        // The library's exception becomes the project's Error, so malformed text fails with the
        // same type as a bad key or value.
        throw Error(e.what());
    }
    if (!j.is_object()) throw Error("service settings must be a JSON object");
    ServiceSettings s;
    for (const auto& item : j.items()) {
        const std::string& key = item.key();
        const auto& value = item.value();
        const auto& table = fields();
        auto it = std::find_if(table.begin(), table.end(), [&](const auto& f) { return key == f.first; });
        // A misspelt key fails here instead of quietly leaving the default in force.
        if (it == table.end()) throw Error(fmt::format("unknown service setting: {}", key));
        // The check is on the parsed type, without conversion: -1, 1.5, 1.0, true and "60" are all
        // refused, while 0 passes and is left for clamped() to raise where it applies.
        if (!value.is_number_unsigned()) throw Error(fmt::format("service setting {} must be an unsigned integer", key));
        // The member pointer from the table selects the field to write. The first bad entry
        // throws, so a partly filled record never reaches the caller.
        s.*(it->second) = value.get<std::uint64_t>();
    }
    return s;
}

}  // namespace nimbrel::node
