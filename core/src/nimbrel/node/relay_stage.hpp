// The relay stage, the last way of the connect cascade: connected peers that
// can reach the target are asked, one at a time and in their order, to
// introduce this node; the first that accepts passes the target's addresses
// for a hole punch through both NATs; when the punch fails and that relay
// offered to carry traffic, the target is asked, through the relay, to accept
// a pipe. A stage that reached nothing (with candidates, none of them full)
// is remembered for five minutes, in which the stage gives up at once.
//
// The stage never fails: every failure inside it leads to the next
// candidate, the end of the loop or the pipe. A pipe is never registered as
// the target's session; the caller gets it for one request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/node/connect_by_id_calls.hpp"

namespace nimbrel::node {

// A miss keeps the stage quiet for the target this long.
inline constexpr std::uint64_t kRelayCooldownMs = 300'000;
// One relay's whole introduction exchange.
inline constexpr std::chrono::seconds kIntroductionLimit{15};

// What a refusal means for the loop: a relay at capacity passes to the next
// candidate; any other refusal ends the loop. `reason` is the refusal's text
// as logged, "unknown" when none came.
struct RefusalOutcome {
    bool at_capacity = false;
    std::string reason;
    bool operator==(const RefusalOutcome&) const = default;
};
RefusalOutcome refusal_outcome(const std::optional<std::string>& reject_reason);

// Whether a stage that did not connect records a miss: only when it had
// candidates and none refused for capacity.
bool records_relay_miss(std::size_t candidates, bool at_capacity);

// An address list as the log writes it: ["a", "b"], each text quoted with
// its quotes, backslashes and control characters escaped.
std::string address_list_text(const std::vector<std::string>& addresses);

// Connected (`relayed` set when only a relay's pipe reaches the target), or none.
boost::asio::awaitable<std::optional<Reached>> relay_stage(ConnectCalls& calls, NodeId target);

// The relay's pipe to the target: a SessionRelay on a new stream of the
// relay's mesh link, accepted by the target within 10 s. Fails with "relay
// peer disconnected" without that link, the refusal's reason, "session relay
// timed out", or the stream's error. Registers nothing.
boost::asio::awaitable<protocol::BiStream> attempt_session_relay(std::shared_ptr<Node> node, NodeId relay,
                                                                 NodeId target, protocol::RequestId intro_id);

}  // namespace nimbrel::node
