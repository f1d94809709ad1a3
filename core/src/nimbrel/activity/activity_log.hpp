// The user-visible activity log: the last 200 levelled, categorised events of
// the node's network machinery, in memory only. One log per node, shared by
// the node, its network front and the connection manager. Writers on hot
// paths use try_log(), which drops the event rather than wait for a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::activity {

enum class ActivityLevel { Info, Warn, Error };
enum class ActivityCategory { Growth, Rebalance, Recovery, Anchor, Connection, Relay };

// The name as written ("Info", "Connection"); the page shows it in lower case.
std::string_view to_text(ActivityLevel level);
std::string_view to_text(ActivityCategory category);
std::string to_page_text(ActivityLevel level);
std::string to_page_text(ActivityCategory category);

struct ActivityEvent {
    std::string message;
    std::uint64_t timestamp_ms = 0;
    std::optional<types::NodeId> peer;
    ActivityLevel level = ActivityLevel::Info;
    ActivityCategory category = ActivityCategory::Connection;
    bool operator==(const ActivityEvent&) const = default;
};

class ActivityLog {
public:
    static constexpr std::size_t kCapacity = 200;

    // Stamps events with `clock` (the system clock when not given).
    explicit ActivityLog(std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    // Appends an event stamped now, dropping the oldest when 200 are held.
    // Waits for the log's own lock, which is only ever held to copy entries.
    void log(ActivityLevel level, ActivityCategory category, std::string message,
             std::optional<types::NodeId> peer = std::nullopt);

    // The same without waiting: false (the event dropped) when the lock is
    // held by someone else at this moment.
    bool try_log(ActivityLevel level, ActivityCategory category, std::string message,
                 std::optional<types::NodeId> peer = std::nullopt);

    // Oldest first.
    std::vector<ActivityEvent> entries() const;
    // Copies of the last min(n, held) events, oldest of them first; waits
    // for the lock and removes nothing.
    std::vector<ActivityEvent> recent(std::size_t n) const;
    std::size_t size() const;

    // Holds the log's lock (for a reader that copies entries in steps, and for
    // tests of writers that must not wait).
    std::unique_lock<std::mutex> hold() const { return std::unique_lock(mutex_); }

private:
    void append(ActivityEvent event);

    std::shared_ptr<runtime::Clock> clock_;
    mutable std::mutex mutex_;
    std::deque<ActivityEvent> events_;
};

}  // namespace nimbrel::activity
