// Connecting the peers an anchor (or a bootstrap peer) refers us to. One
// walk over a referral list that every user shares: referrals naming us or
// carrying no address are skipped, only the first address is used, and one
// that does not make a connect string that parses is skipped, all silently.
// On top of it, the two ways a referred peer is reached: bootstrap's
// background task (a direct connect, else an introduction through the
// referrer, the two together within 15 s, then a growth wake-up), and the
// anchor tasks' direct connect falling back to a punched session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/activity/activity_log.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/endpoint_addr.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::network {
class Network;
}

namespace nimbrel::node {

class Node;
using types::NodeId;

// The whole of one referral's connect in bootstrap's task.
inline constexpr std::chrono::seconds kReferralConnectLimit{15};

using ReferralBody = std::function<boost::asio::awaitable<void>(NodeId peer, protocol::EndpointAddr address)>;

// Runs `body` for each usable referral in order, one after another.
boost::asio::awaitable<void> for_each_referral(const Node& node, const std::vector<protocol::AnchorReferral>& referrals,
                                               const NodeId& own, const ReferralBody& body);

// Which bootstrap step asked: a bootstrap peer's referrals or an anchor's.
// They differ only in their log lines.
enum class ReferralVariant { bootstrap_peer, anchor };

// Bootstrap's referral task: every usable referral connected directly or
// through `introducer`'s introduction within kReferralConnectLimit, then the
// growth loop woken. Reports through the log only.
boost::asio::awaitable<void> connect_bootstrap_referral(std::shared_ptr<Node> node,
                                                        std::vector<protocol::AnchorReferral> referrals,
                                                        NodeId introducer, ReferralVariant variant);

// Starts that task among the node's tasks, not waited for; false once the
// node is closing.
bool spawn_bootstrap_referral(const std::shared_ptr<Node>& node, std::vector<protocol::AnchorReferral> referrals,
                              NodeId introducer, ReferralVariant variant);

// How the anchor tasks reached a referred peer: directly as a mesh link,
// by a punched session through the referring anchor, or not at all (the
// introduction's error; the direct connect's is dropped).
struct ReferralReach {
    enum class Way { direct, punched, failed };
    Way way = Way::failed;
    std::string error;
};
boost::asio::awaitable<ReferralReach> connect_direct_or_punch(network::Network& net, NodeId peer,
                                                              protocol::EndpointAddr address, NodeId introducer);

// The anchor tasks' walk: every usable referral reached by
// connect_direct_or_punch through `introducer`, each outcome written to the
// program log with the task's own texts (each followed by " peer=<hex>")
// and to the activity log under `category`: "Connected to referred peer",
// "Connected via hole punch", or "Hole punch failed: <error>" (Warn).
struct ReachTexts {
    const char* direct;
    const char* punched;
    const char* failed;
    activity::ActivityCategory category;
};
boost::asio::awaitable<void> connect_referrals_or_punch(const std::shared_ptr<Node>& node,
                                                        const std::vector<protocol::AnchorReferral>& referrals,
                                                        NodeId introducer, ReachTexts texts);

}  // namespace nimbrel::node
