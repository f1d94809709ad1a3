/*
 * Remembers message digests in a map for lookup and a queue for age, both changed together under
 * one mutex. Each sighting first drops expired entries, then looks the digest up, and evicts the
 * oldest entries if the record is full before adding the new one.
 */
#include "nimbrel/handlers/push_seen.hpp"

#include <vector>

#include "nimbrel/crypto/hash.hpp"

namespace nimbrel::handlers {

namespace {

crypto::Key32 digest_of(protocol::MessageType type, std::string_view body) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(body.size() + 1);
    // The type byte leads, so equal bodies of different types get different digests.
    bytes.push_back(protocol::to_byte(type));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return crypto::blake3_hash(bytes);
}

}  // namespace

bool RelayDigests::first_sighting(protocol::MessageType type, std::string_view body, std::uint64_t now_ms) {
    const crypto::Key32 digest = digest_of(type, body);
    std::lock_guard lock(mutex_);
    expire(now_ms);
    auto it = stamps_.find(digest);
    if (it != stamps_.end()) return false;
    while (stamps_.size() >= max_entries_ && !order_.empty()) {
        auto [stamp, oldest] = order_.front();
        order_.pop_front();
        stamps_.erase(oldest);
    }
    stamps_.emplace(digest, now_ms);
    order_.emplace_back(now_ms, digest);
    return true;
}

std::size_t RelayDigests::size() const {
    std::lock_guard lock(mutex_);
    return stamps_.size();
}

// Entries are recorded once each (a repeat is refused, not restamped), so
// the order list and the map always hold the same digests.
void RelayDigests::expire(std::uint64_t now_ms) {
    while (!order_.empty()) {
        const auto& [stamp, digest] = order_.front();
        // A stamp later than now counts as fresh, because the unsigned subtraction would wrap.
        const bool fresh = stamp <= now_ms ? now_ms - stamp < window_ms_ : true;
        if (fresh) break;
        // The digest refers into the queue's front, so the map entry must go before the pop.
        stamps_.erase(digest);
        order_.pop_front();
    }
}

}  // namespace nimbrel::handlers
