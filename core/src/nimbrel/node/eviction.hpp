// The blob eviction cycle: every period (the first pass at once) it keeps
// the identity's blob files within the byte budget, removing the blobs of
// lowest priority (eviction_plan) until the excess is freed. A blob goes as
// its file holders and manifest, then its row, then its file; pinned blobs
// never go. Rows go in transactions of a few hundred blobs, their files
// after each commit on the blocking pool. Closing the node ends a pass
// between two batches: what close() leaves is a whole batch, rows and files.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/node/service_settings.hpp"
#include "nimbrel/storage/blobs.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// Blobs removed in one transaction.
inline constexpr std::size_t kEvictionBatch = 256;

// One pass against `budget` bytes (0: no limit, nothing removed): the number
// of blobs removed. Fails with the storage error when the total or the
// candidates cannot be read; a blob that cannot be removed is logged and
// passed over.
boost::asio::awaitable<std::uint64_t> evict_blobs(std::shared_ptr<Node> node, std::uint64_t budget);

// The priority of one blob as a pass computes it, with the node's network
// id as its own and `followed` as the followed ids.
double compute_blob_priority(const Node& node, const storage::EvictionCandidate& blob,
                             const std::vector<types::NodeId>& followed, std::uint64_t now_ms);

// Starts the cycle among the node's tasks with `settings.eviction_period_secs`
// (clamped) and `budget`, fixed for the task's life; false once the node is
// closing.
bool start_eviction_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings, std::uint64_t budget);

}  // namespace nimbrel::node
