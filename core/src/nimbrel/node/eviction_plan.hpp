// What a blob eviction pass removes, decided without I/O: each stored blob's
// priority from its row and the time, the order of removal (lowest priority
// first, equal priorities in the order the rows were read), and the walk
// down that order, which stops once enough bytes are freed and never takes
// a pinned blob. The caller does the removals and reports each success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "nimbrel/storage/blobs.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

// Replicas confirmed within this age count as peer copies.
inline constexpr std::uint64_t kEvictionReplicaAgeMs = 3'600'000;

// Whose blobs weigh more: the installation's own ids (the network id and
// every posting identity) and the followed ids. Kept sorted for lookups.
class AuthorWeights {
public:
    AuthorWeights(std::vector<types::NodeId> own, std::vector<types::NodeId> followed);
    // 5 for an own id, 2 for a followed one, 0.1 for anyone else.
    double weight(const types::NodeId& author) const;

private:
    std::vector<types::NodeId> own_;
    std::vector<types::NodeId> followed_;
};

// The priority of one blob at `now_ms`; lower is removed first:
//   1000 when pinned
// + 100 with more than 2 holders, else holders * 50 / 3
// + author weight * access decay * age factor * replica factor,
// the decay 1 - (time since last read) / 30 days at least 0, the age factor
// 1 / (age in days + 1), the replica factor 1 / (peer copies + 1); every
// time difference taken as 0 when negative, all in 64-bit floating point.
double blob_priority(const storage::EvictionCandidate& blob, const AuthorWeights& authors, std::uint64_t now_ms);

// The same formula with one id counted as own.
double compute_blob_priority_standalone(const storage::EvictionCandidate& blob, const types::NodeId& own_id,
                                        const std::vector<types::NodeId>& followed, std::uint64_t now_ms);

struct ScoredBlob {
    double priority = 0;
    storage::EvictionCandidate blob;
};

// Every blob scored and sorted by ascending priority, equal priorities in
// the order given.
std::vector<ScoredBlob> eviction_order(std::vector<storage::EvictionCandidate> blobs, const AuthorWeights& authors,
                                       std::uint64_t now_ms);

// The walk down the order. Before each blob it stops once the bytes freed so
// far reach the bytes to free; it stops before the first pinned blob too
// (pinned blobs are never removed). Blobs are handed out in batches planned
// as if each of them will be freed; after a batch the caller reports every
// success with freed(), so a failed blob lets the next batch go further,
// exactly as a one-by-one walk would.
class EvictionWalk {
public:
    EvictionWalk(std::vector<ScoredBlob> order, std::uint64_t bytes_to_free);

    // The next blobs to remove, at most `max`; empty when the walk is over.
    std::span<const ScoredBlob> next(std::size_t max);
    void freed(std::uint64_t bytes);

    std::uint64_t bytes_to_free() const { return to_free_; }
    std::uint64_t bytes_freed() const { return freed_; }
    // The walk ended at a pinned blob with fewer bytes freed than needed.
    bool short_at_pinned() const { return short_at_pinned_; }

private:
    std::vector<ScoredBlob> order_;
    std::uint64_t to_free_;
    std::uint64_t freed_ = 0;
    std::size_t pos_ = 0;
    bool short_at_pinned_ = false;
};

}  // namespace nimbrel::node
