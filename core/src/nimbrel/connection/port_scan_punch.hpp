// The hole punch the rest of the node calls after a relay introduction: a
// quick single dial, then, by the two NAT profiles, either the parallel punch
// or an advanced traversal of up to 300 s that walks the peer's ports (when
// our own mapping varies per destination) and dials the peer's address every
// 2 s. One advanced traversal at a time per process: a second one never
// waits for the first, it falls back to the parallel punch at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/hole_punch.hpp"
#include "nimbrel/runtime/semaphore.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::connection {

inline constexpr std::chrono::seconds kAdvancedTraversalDeadline{300};
inline constexpr std::chrono::milliseconds kPunchTimerPeriod{2000};
inline constexpr std::chrono::milliseconds kScanTimerPeriod{10};
inline constexpr std::uint32_t kScanProgressEvery = 1000;

// The process-wide permit of advanced traversals (one permit, made on first use).
runtime::Semaphore& scanner_semaphore();

// A direct connection to `target` (no stream opened yet), or none. The
// connection belongs to the caller.
boost::asio::awaitable<std::optional<transport::Connection>> hole_punch_with_scanning(
    std::shared_ptr<PunchDialer> dialer, transport::NodeId target, std::vector<std::string> candidates,
    types::NatProfile own, types::NatProfile target_profile);

}  // namespace nimbrel::connection
