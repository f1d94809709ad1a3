// What this node has already passed on, for the pushes that travel without
// a hop count (circle profiles, engagement diffs): the digest of each
// message as the node would write it, kept about ten minutes and never more
// than a fixed number of entries, so that a message going round a cycle of
// nodes is passed on once by each and then stops, and a flood of fresh
// messages cannot grow the record. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/protocol/message_type.hpp"

namespace nimbrel::handlers {

class RelayDigests {
public:
    static constexpr std::uint64_t kDefaultWindowMs = 600'000;  // 10 minutes
    static constexpr std::size_t kDefaultMaxEntries = 20'000;

    explicit RelayDigests(std::uint64_t window_ms = kDefaultWindowMs, std::size_t max_entries = kDefaultMaxEntries)
        : window_ms_(window_ms), max_entries_(max_entries ? max_entries : 1) {}

    // True the first time a message (its type and body) is offered within
    // the window, and records it; false for a repeat.
    bool first_sighting(protocol::MessageType type, std::string_view body, std::uint64_t now_ms);

    std::size_t size() const;

private:
    void expire(std::uint64_t now_ms);

    std::uint64_t window_ms_;
    std::size_t max_entries_;
    mutable std::mutex mutex_;
    std::map<crypto::Key32, std::uint64_t> stamps_;
    std::deque<std::pair<std::uint64_t, crypto::Key32>> order_;  // recordings, oldest first
};

}  // namespace nimbrel::handlers
