// The activity log's ring and the names of its levels and categories.
#include "nimbrel/activity/activity_log.hpp"

#include <cctype>
#include <cstddef>
#include <utility>

namespace nimbrel::activity {

std::string_view to_text(ActivityLevel level) {
    switch (level) {
        case ActivityLevel::Info: return "Info";
        case ActivityLevel::Warn: return "Warn";
        case ActivityLevel::Error: return "Error";
    }
    // Reached only by a value outside the enumerators; it still gets a printable name.
    return "Info";
}

std::string_view to_text(ActivityCategory category) {
    switch (category) {
        case ActivityCategory::Growth: return "Growth";
        case ActivityCategory::Rebalance: return "Rebalance";
        case ActivityCategory::Recovery: return "Recovery";
        case ActivityCategory::Anchor: return "Anchor";
        case ActivityCategory::Connection: return "Connection";
        case ActivityCategory::Relay: return "Relay";
    }
    return "Connection";
}

namespace {
std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values, and char may be signed, hence the cast to
    // unsigned char first.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

std::string to_page_text(ActivityLevel level) { return lower(to_text(level)); }
std::string to_page_text(ActivityCategory category) { return lower(to_text(category)); }

ActivityLog::ActivityLog(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

// The caller must hold mutex_. Dropping the front before the push keeps the ring at 200: with 200
// held, it falls to 199 and returns to 200.
void ActivityLog::append(ActivityEvent event) {
    if (events_.size() >= kCapacity) events_.pop_front();
    events_.push_back(std::move(event));
}

void ActivityLog::log(ActivityLevel level, ActivityCategory category, std::string message,
                      std::optional<types::NodeId> peer) {
    // Built and stamped before the lock is taken, so the lock covers only the append. Two threads
    // may therefore append in a different order from their timestamps.
    ActivityEvent event{std::move(message), clock_->now_ms(), peer, level, category};
    // The mutex is not recursive: a thread that still keeps the lock from hold() must release it
    // before calling log().
    std::lock_guard lock(mutex_);
    append(std::move(event));
}

bool ActivityLog::try_log(ActivityLevel level, ActivityCategory category, std::string message,
                          std::optional<types::NodeId> peer) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    append(ActivityEvent{std::move(message), clock_->now_ms(), peer, level, category});
    return true;
}

std::vector<ActivityEvent> ActivityLog::entries() const {
    std::lock_guard lock(mutex_);
    return {events_.begin(), events_.end()};
}

std::vector<ActivityEvent> ActivityLog::recent(std::size_t n) const {
    std::lock_guard lock(mutex_);
    // With 200 held and n = 50, skip is 150. When n reaches or exceeds the size, skip is 0, which
    // also keeps the unsigned subtraction from wrapping.
    const std::size_t skip = events_.size() > n ? events_.size() - n : 0;
    return {events_.begin() + static_cast<std::ptrdiff_t>(skip), events_.end()};
}

std::size_t ActivityLog::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

}  // namespace nimbrel::activity
