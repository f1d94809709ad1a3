// The manifest refresh cycle: every period (the first pass at once) it asks,
// for each stored manifest not updated within the maximum age, the file's
// most recent holder whether it has a newer one. A newer manifest is kept
// only when its signature verifies, its author is the one stored for the
// file and it is not older than the one held; it is stored whole (as the
// CDN manifest received) and pushed on to every holder of the file. Nothing
// in the node starts this cycle yet.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// now - max_age, 0 when the age reaches back past the epoch.
std::uint64_t manifest_refresh_cutoff(std::uint64_t now_ms, std::uint64_t max_age_ms);

// One pass. Failures are per file: logged at debug (a failed exchange) or
// dropped; the pass goes on with the next file.
boost::asio::awaitable<void> run_manifest_refresh(std::shared_ptr<Node> node, std::uint64_t max_age_ms);

// The refresh of one file's manifest, as a pass does it.
boost::asio::awaitable<void> refresh_manifest(std::shared_ptr<Node> node, types::BlobId cid);

// Starts the cycle among the node's tasks, a period of 0 taken as 1 s;
// false once the node is closing.
bool start_manifest_refresh_cycle(const std::shared_ptr<Node>& node, std::uint64_t period_secs,
                                  std::uint64_t max_age_ms);

}  // namespace nimbrel::node
