// Growing the node's links on demand through its anchors: each anchor the
// node knows is asked for the peers registered with it, and each referred
// peer is connected at once, directly or, when that fails, through the
// anchor's introduction and a hole punch kept as a session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace nimbrel::node {

class Node;

struct ReferralTally {
    std::uint64_t referrals = 0;  // referrals handled (directly or by an introduction, whatever came of it)
    std::uint64_t anchors = 0;    // anchors whose referral request succeeded
    bool operator==(const ReferralTally&) const = default;
};

// None when there is no anchor to ask: no known anchor and no peer flagged
// as anchor. The known anchors (at most 5) are the candidates when there are
// any; the anchor-flagged peers only when that list is empty or cannot be
// read. Our own id, an id that is no public key and an anchor that cannot
// be reached or does not answer are passed over; so are referrals naming
// us, without an address, or whose first address does not resolve (their
// other addresses are never tried). Failures are not reported.
boost::asio::awaitable<std::optional<ReferralTally>> request_referrals(std::shared_ptr<Node> node);

// "No known anchors", or "Got {referrals} referrals from {anchors} anchors".
std::string referral_status(const std::optional<ReferralTally>& tally);

}  // namespace nimbrel::node
