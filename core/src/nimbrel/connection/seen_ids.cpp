// The seen-id cache: a map for lookups and a queue in recording order that
// age and size expiry consume from the front.
#include "nimbrel/connection/seen_ids.hpp"

#include <cstring>

#include <sodium.h>

namespace nimbrel::connection {

// Tells repeated ids from new ones by the time of their latest recording. stamps_ holds the
// current time of each id and answers lookups, while order_ lists recordings in sequence and
// decides what to forget first. An order_ entry whose time differs from the map's is stale and is
// dropped without touching the map. check_and_record leaves a duplicate's time alone, so repeats
// do not extend the window.
std::size_t SeenIds::Hash::operator()(const ExchangeId& id) const noexcept {
    static const auto key = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, id.data(), id.size(), key.data());
    std::size_t h;
    static_assert(sizeof h <= sizeof out);
    std::memcpy(&h, out, sizeof h);
    return h;
}

bool SeenIds::check_and_record(const ExchangeId& id, std::uint64_t now_ms) {
    if (auto it = stamps_.find(id); it != stamps_.end()) {
        // An id recorded at 1,000 is a duplicate up to 30,999 and is recorded afresh at 31,000.
        std::uint64_t age = now_ms > it->second ? now_ms - it->second : 0;
        if (age < kWindowMs) return true;
    }
    record(id, now_ms);
    return false;
}

void SeenIds::record(const ExchangeId& id, std::uint64_t now_ms) {
    expire(now_ms);
    stamps_[id] = now_ms;
    order_.emplace_back(now_ms, id);
    // The bound counts recordings, superseded ones included, so stamps_ cannot outgrow it either.
    while (order_.size() > max_entries_) {
        auto [stamp, old] = order_.front();
        order_.pop_front();
        // The last test matters with a bound of 1 and one id recorded twice in the same
        // millisecond: the older entry matches the map's time, yet the id must stay.
        if (auto it = stamps_.find(old); it != stamps_.end() && it->second == stamp && old != id) stamps_.erase(it);
    }
}

void SeenIds::expire(std::uint64_t now_ms) {
    while (!order_.empty()) {
        auto& [stamp, id] = order_.front();
        auto it = stamps_.find(id);
        bool current = it != stamps_.end() && it->second == stamp;
        if (current) {
            // A time in the future is kept: only the size bound removes it.
            if (stamp > now_ms || now_ms - stamp < kWindowMs) break;
            stamps_.erase(it);
        }
        order_.pop_front();
    }
}

std::optional<std::uint64_t> SeenIds::recorded_at(const ExchangeId& id) const {
    auto it = stamps_.find(id);
    if (it == stamps_.end()) return std::nullopt;
    return it->second;
}

std::size_t SeenIds::trim_older_than(std::uint64_t now_ms, std::uint64_t age_ms) {
    std::size_t removed = 0;
    for (auto it = stamps_.begin(); it != stamps_.end();) {
        // Unsigned subtraction wraps: a stamp of 101 at time 100 gives the largest 64-bit value,
        // which reaches any age.
        if (now_ms - it->second >= age_ms) {
            it = stamps_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    std::deque<std::pair<std::uint64_t, ExchangeId>> kept;
    for (auto& entry : order_) {
        auto it = stamps_.find(entry.second);
        if (it != stamps_.end() && it->second == entry.first) kept.push_back(entry);
    }
    order_.swap(kept);
    return removed;
}

}  // namespace nimbrel::connection
