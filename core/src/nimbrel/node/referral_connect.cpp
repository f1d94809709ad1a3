// The referral walk, bootstrap's referral task and the anchor tasks' reach.
#include "nimbrel/node/referral_connect.hpp"

#include <exception>
#include <utility>

#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/node/bootstrap_lists.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/resolve.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// The members point at string literals, so a copy of this struct can be captured by a lambda and
// used after texts_of has returned.
struct VariantTexts {
    const char* punched;
    const char* failed;
    const char* timed_out;
};

VariantTexts texts_of(ReferralVariant variant) {
    if (variant == ReferralVariant::bootstrap_peer) {
        return {"Connected to referred peer via hole punch", "Bootstrap referral connect failed",
                "Bootstrap referral connect timed out"};
    }
    return {"Connected via hole punch", "Referral connect failed", "Referral connect timed out"};
}

// The direct connect, else the introduction; throws the introduction's error.
asio::awaitable<void> referral_body(std::shared_ptr<network::Network> net, NodeId peer, protocol::EndpointAddr address,
                                    NodeId introducer, ReferralVariant variant) {
    const std::string hex = types::id_to_hex(peer);
    try {
        auto connecting = network::connect_to_peer(*net, peer, std::move(address));
        co_await std::move(connecting);
        log()->info("Connected to referred peer peer={}", hex);
        co_return;
    } catch (const std::exception& e) {
        // A cancellation must leave here: swallowed, it would look like a failed direct connect,
        // and a task told to stop would begin an introduction.
        if (runtime::is_cancellation(e)) throw;
        // The direct connect's error is logged here or lost, because only the introduction's error
        // reaches the caller. For the anchor variant it is dropped without a line.
        if (variant == ReferralVariant::bootstrap_peer) {
            log()->debug("One-sided connect failed, requesting introduction from anchor error={} peer={}", e.what(),
                         hex);
        }
    }
    // co_await is not allowed inside a catch handler, so the fallback stands after it. It is
    // reached only when the direct connect threw something other than a cancellation.
    auto introducing = network::connect_via_introduction(*net, peer, introducer);
    co_await std::move(introducing);
    log()->info("{} peer={}", texts_of(variant).punched, hex);
}

}  // namespace

// All four parameters are references held across suspensions, so the caller must keep them alive
// until the awaitable has finished; both walks below do so by awaiting it in place. An exception
// that leaves `body` ends the walk and the remaining referrals are not visited, so the bodies
// below turn ordinary connect errors into log lines.
asio::awaitable<void> for_each_referral(const Node& node, const std::vector<protocol::AnchorReferral>& referrals,
                                        const NodeId& own, const ReferralBody& body) {
    for (const auto& referral : referrals) {
        auto text = referral_connect_string(referral, own);
        if (!text) continue;
        std::optional<protocol::EndpointAddr> address;
        try {
            auto resolving = resolve_connect_string(node, std::move(*text));
            address = co_await std::move(resolving);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            continue;
        }
        // Stands outside the try, so an error from the body is not taken for an address that
        // failed to resolve.
        auto running = body(referral.node_id, std::move(*address));
        co_await std::move(running);
    }
}

// The node and the list are taken by value because spawn_bootstrap_referral does not wait: the
// coroutine has to own what for_each_referral merely borrows.
asio::awaitable<void> connect_bootstrap_referral(std::shared_ptr<Node> node,
                                                 std::vector<protocol::AnchorReferral> referrals, NodeId introducer,
                                                 ReferralVariant variant) {
    auto net = node->network;
    const VariantTexts texts = texts_of(variant);
    // The body is itself a coroutine, and its captures live in the closure, not in the coroutine's
    // frame. `body` must therefore outlive each awaitable it makes, which holds as long as the
    // walk is awaited before this function returns.
    ReferralBody body = [net, introducer, variant, texts](NodeId peer,
                                                          protocol::EndpointAddr address) -> asio::awaitable<void> {
        const std::string hex = types::id_to_hex(peer);
        try {
            // One limit covers both ways: if the direct connect takes 9 s to fail, the
            // introduction has 6 s left. It applies to each referral anew, so four peers that
            // never answer hold the walk for about 60 s.
            auto limited =
                runtime::timeout(*net->clock, kReferralConnectLimit,
                                 referral_body(net, peer, std::move(address), introducer, variant));
            const bool finished = co_await std::move(limited);
            if (!finished) log()->debug("{} peer={}", texts.timed_out, hex);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("{} error={} peer={}", texts.failed, e.what(), hex);
        }
    };
    auto walking = for_each_referral(*node, referrals, node->node_id, body);
    co_await std::move(walking);
    // Done once after the whole walk, even when no referral connected. A cancellation leaves the
    // walk by exception and skips it.
    auto waking = net->notify_growth();
    co_await std::move(waking);
}

bool spawn_bootstrap_referral(const std::shared_ptr<Node>& node, std::vector<protocol::AnchorReferral> referrals,
                              NodeId introducer, ReferralVariant variant) {
    // The task uses the network without checking it, so nothing is spawned on a node that has
    // none.
    if (!node->network) return false;
    return node->spawn(connect_bootstrap_referral(node, std::move(referrals), introducer, variant));
}

// Ordinary errors come back as a value, so the caller can log all three outcomes in one place; a
// cancellation is still thrown. `net` is borrowed and must stay alive until the result is in.
asio::awaitable<ReferralReach> connect_direct_or_punch(network::Network& net, NodeId peer,
                                                       protocol::EndpointAddr address, NodeId introducer) {
    try {
        auto connecting = network::connect_to_peer(net, peer, std::move(address));
        co_await std::move(connecting);
        co_return ReferralReach{ReferralReach::Way::direct, {}};
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
    try {
        auto punching = network::connect_via_introduction_inner(net, peer, introducer, false);
        co_await std::move(punching);
        co_return ReferralReach{ReferralReach::Way::punched, {}};
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        co_return ReferralReach{ReferralReach::Way::failed, e.what()};
    }
}

// Unlike the bootstrap task this one borrows the node and the list, so it has to be awaited while
// both exist. It sets no time limit of its own: a referral takes as long as its two connect calls
// take.
asio::awaitable<void> connect_referrals_or_punch(const std::shared_ptr<Node>& node,
                                                 const std::vector<protocol::AnchorReferral>& referrals,
                                                 NodeId introducer, ReachTexts texts) {
    auto net = node->network;
    ReferralBody body = [net, introducer, texts](NodeId peer, protocol::EndpointAddr address) -> asio::awaitable<void> {
        using activity::ActivityLevel;
        auto reaching = connect_direct_or_punch(*net, peer, std::move(address), introducer);
        const ReferralReach reach = co_await std::move(reaching);
        const std::string hex = types::id_to_hex(peer);
        // There is no default branch, so a new Way needs its own case here or its outcome goes
        // unlogged.
        switch (reach.way) {
            case ReferralReach::Way::direct:
                log()->info("{} peer={}", texts.direct, hex);
                net->log_activity(ActivityLevel::Info, texts.category, "Connected to referred peer", peer);
                break;
            case ReferralReach::Way::punched:
                log()->info("{} peer={}", texts.punched, hex);
                net->log_activity(ActivityLevel::Info, texts.category, "Connected via hole punch", peer);
                break;
            case ReferralReach::Way::failed:
                log()->debug("{} error={} peer={}", texts.failed, reach.error, hex);
                net->log_activity(ActivityLevel::Warn, texts.category, "Hole punch failed: " + reach.error, peer);
                break;
        }
    };
    auto walking = for_each_referral(*node, referrals, node->node_id, body);
    co_await std::move(walking);
}

}  // namespace nimbrel::node
