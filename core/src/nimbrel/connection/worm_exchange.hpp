// One worm query and its answer on a fresh request stream, and the fan-out
// that asks a list of connected peers at once: the first positive answer
// wins, every wide referral is kept, and the exchanges still running are
// aborted and unwound before the fan-out returns (also when its caller's
// limit cancels it).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/worm.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::connection {

using WideReferral = std::pair<types::NodeId, std::string>;

struct FanOutOutcome {
    std::optional<types::WormResult> result;
    std::vector<WideReferral> referrals;  // in order of arrival
};

// No time limit of its own; every caller bounds it. Fails with the
// transport's or framing's text, or "expected WormResponse, got " and the
// type's name.
boost::asio::awaitable<protocol::WormResponsePayload> send_worm_query_raw(transport::Connection conn,
                                                                          protocol::WormQueryPayload query);

// The positive answer as a result; `fallback` stands for a missing found_id.
types::WormResult worm_result_from(const protocol::WormResponsePayload& answer, const types::NodeId& fallback);

// Never fails: a peer whose exchange fails is skipped.
boost::asio::awaitable<FanOutOutcome> fan_out_worm_query_all(
    std::vector<std::pair<types::NodeId, transport::Connection>> peers, protocol::WormQueryPayload query);

}  // namespace nimbrel::connection
