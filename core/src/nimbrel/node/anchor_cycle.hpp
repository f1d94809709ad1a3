// The anchor registration cycle: every period (the first pass at once) the
// node stamps the pass's start in anchor_register_last_ms, re-registers with
// every anchor it is linked to (mesh links first, then sessions not done
// over a mesh link), asks its known anchors for referrals and connects the
// referred peers while it has fewer than 10 mesh links, and starts the
// anchor self-verification probe when the connection actor says it is due.
// Entries go to the activity log (category Anchor) when its lock is free.
#pragma once

#include <cstddef>
#include <memory>

#include "nimbrel/node/service_settings.hpp"

namespace nimbrel::node {

class Node;

// Below this many mesh links a pass asks for referrals.
inline constexpr std::size_t kLowConnectionThreshold = 10;

// Starts the cycle among the node's tasks with
// `settings.anchor_register_period_secs` (clamped); false once the node is
// closing.
bool start_anchor_register_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings);

}  // namespace nimbrel::node
