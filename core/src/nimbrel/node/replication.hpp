// The replication cycle: after a first wait, every period, one pass offers
// the node's own recent posts that fewer than two peers hold to the best
// connected peer (replication_plan), one request per pass, and logs the
// answer. Nothing is stored about it; the peer fetches what it accepts.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/node/service_settings.hpp"

namespace nimbrel::node {

class Node;

// One pass over the own posts of the last `window_ms`.
boost::asio::awaitable<void> run_replication_check(std::shared_ptr<Node> node,
                                                   std::uint64_t window_ms = 259'200'000);

// Starts the cycle among the node's tasks: the first pass
// `settings.replication_delay_secs` after the start, then one every
// `settings.replication_period_secs` (clamped); false once the node is closing.
bool start_replication_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings);

}  // namespace nimbrel::node
