// Blob priorities, their order and the eviction walk.
#include "nimbrel/node/eviction_plan.hpp"

#include <algorithm>
#include <utility>

namespace nimbrel::node {

namespace {

constexpr double kThirtyDaysMs = 2'592'000'000.0;
constexpr double kDayMs = 86'400'000.0;

// A timestamp later than `now_ms` counts as no time passed; the bare unsigned subtraction would
// wrap to a huge age and sink the blob's priority.
double elapsed_ms(std::uint64_t now_ms, std::uint64_t then_ms) {
    return now_ms > then_ms ? static_cast<double>(now_ms - then_ms) : 0.0;
}

std::vector<types::NodeId> sorted_unique(std::vector<types::NodeId> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

AuthorWeights::AuthorWeights(std::vector<types::NodeId> own, std::vector<types::NodeId> followed)
    : own_(sorted_unique(std::move(own))), followed_(sorted_unique(std::move(followed))) {}

// Own ids are looked up first, so an id in both lists weighs 5.
double AuthorWeights::weight(const types::NodeId& author) const {
    if (std::binary_search(own_.begin(), own_.end(), author)) return 5.0;
    if (std::binary_search(followed_.begin(), followed_.end(), author)) return 2.0;
    return 0.1;
}

double blob_priority(const storage::EvictionCandidate& blob, const AuthorWeights& authors, std::uint64_t now_ms) {
    const double pinned = blob.pinned ? 1000.0 : 0.0;
    // Two holders give 33.3 and a third jumps to 100. The author term below cannot exceed 5, as
    // its other factors are at most 1, so a single holder (16.7) already outranks any unpinned
    // blob without holders. Unpinned blobs stay at or below 105, which sorts pinned ones last.
    const double holders =
        blob.downstream_count > 2 ? 100.0 : static_cast<double>(blob.downstream_count) * 50.0 / 3.0;
    const double decay = std::max(0.0, 1.0 - elapsed_ms(now_ms, blob.last_accessed_at) / kThirtyDaysMs);
    const double age = 1.0 / (elapsed_ms(now_ms, blob.created_at) / kDayMs + 1.0);
    const double replicas = 1.0 / (static_cast<double>(blob.peer_copies) + 1.0);
    // For a followed author, a blob read 15 days ago, created one day ago and with one peer copy
    // adds 2 * 0.5 * 0.5 * 0.5 = 0.25.
    return pinned + holders + authors.weight(blob.author) * decay * age * replicas;
}

double compute_blob_priority_standalone(const storage::EvictionCandidate& blob, const types::NodeId& own_id,
                                        const std::vector<types::NodeId>& followed, std::uint64_t now_ms) {
    return blob_priority(blob, AuthorWeights({own_id}, followed), now_ms);
}

std::vector<ScoredBlob> eviction_order(std::vector<storage::EvictionCandidate> blobs, const AuthorWeights& authors,
                                       std::uint64_t now_ms) {
    // The order is found on (priority, position) keys, the position breaking
    // ties as a stable sort would; the blobs are moved once, into place.
    struct Key {
        double priority;
        std::size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(blobs.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) keys.push_back({blob_priority(blobs[i], authors, now_ms), i});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return a.priority < b.priority || (a.priority == b.priority && a.index < b.index);
    });
    std::vector<ScoredBlob> scored;
    scored.reserve(blobs.size());
    for (const auto& k : keys) scored.push_back({k.priority, std::move(blobs[k.index])});
    return scored;
}

EvictionWalk::EvictionWalk(std::vector<ScoredBlob> order, std::uint64_t bytes_to_free)
    : order_(std::move(order)), to_free_(bytes_to_free) {}

// With 100 bytes to free and three unpinned blobs of 60, the first batch holds two (planned 60,
// then 120). If only one is reported through freed(), the next call starts again from 60 and hands
// out the third. Successes must therefore be reported before the next call. The span points into
// `order_`, so it must not outlive the walk.
std::span<const ScoredBlob> EvictionWalk::next(std::size_t max) {
    const std::size_t first = pos_;
    if (max == 0) return {};
    std::uint64_t planned = freed_;
    while (pos_ < order_.size() && pos_ - first < max && planned < to_free_ && !order_[pos_].blob.pinned) {
        const std::uint64_t size = order_[pos_].blob.size_bytes;
        planned = size > UINT64_MAX - planned ? UINT64_MAX : planned + size;
        ++pos_;
    }
    // Set only by a call that hands out nothing: a batch that stops just before a pinned blob may
    // still free enough once its removals are reported.
    if (pos_ == first && pos_ < order_.size() && freed_ < to_free_ && order_[pos_].blob.pinned) {
        short_at_pinned_ = true;
    }
    return std::span<const ScoredBlob>(order_).subspan(first, pos_ - first);
}

void EvictionWalk::freed(std::uint64_t bytes) { freed_ = bytes > UINT64_MAX - freed_ ? UINT64_MAX : freed_ + bytes; }

}  // namespace nimbrel::node
