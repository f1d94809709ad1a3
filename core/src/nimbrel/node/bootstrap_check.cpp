// The bootstrap connectivity check's task and one check.
#include "nimbrel/node/bootstrap_check.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/network/anchor_connect.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/node/bootstrap_lists.hpp"
#include "nimbrel/node/connect_by_id.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/referral_connect.hpp"
#include "nimbrel/node/resolve.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// Looks for evidence in order of cost: a live connection answers without the database, then the n2
// lookup, then n3. A lookup that fails counts as zero entries, so storage trouble leads toward a
// reconnect and not toward reporting the anchor in reach.
asio::awaitable<bool> in_reach(const std::shared_ptr<Node>& node, const NodeId& anchor) {
    auto asking = node->network->conn_handle.is_connected(anchor);
    const bool asking_result = co_await std::move(asking);
    if (asking_result) co_return true;
    auto getting = node->storage->get();
    auto db = co_await std::move(getting);
    std::size_t n2 = 0;
    std::size_t n3 = 0;
    try {
        n2 = db->find_in_n2(anchor).size();
    } catch (const std::exception&) {
        n2 = 0;
    }
    // n3 is read only when n2 had nothing. With two n2 entries the decision below receives false,
    // 2 and 0; the false says that a direct connection was already ruled out.
    if (n2 == 0) {
        try {
            n3 = db->find_in_n3(anchor).size();
        } catch (const std::exception&) {
            n3 = 0;
        }
    }
    co_return default_anchor_in_reach(false, n2, n3);
}

asio::awaitable<void> check_once(const std::shared_ptr<Node>& node, const std::string& default_anchor,
                                 std::uint64_t sticky_ms) {
    NodeId anchor{};
    // The string is resolved anew at each check. When that fails, this check ends quietly and the
    // next tick tries again.
    try {
        auto parsing = resolve_connect_string(*node, default_anchor);
        const protocol::EndpointAddr parsed = co_await std::move(parsing);
        anchor = parsed.node_id;
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        co_return;
    }
    // A node that is itself the default anchor has nothing to reconnect to.
    if (anchor == node->node_id) co_return;
    auto checking = in_reach(node, anchor);
    const bool checking_result = co_await std::move(checking);
    if (checking_result) {
        log()->debug("Bootstrap connectivity check: bootstrap in reach, network OK");
        co_return;
    }
    log()->info("Bootstrap connectivity check: bootstrap not in reach, reconnecting");
    try {
        auto connecting = connect_by_node_id(node, anchor);
        co_await std::move(connecting);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->warn("Bootstrap connectivity: failed to connect error={}", e.what());
        co_return;
    }
    // Set only after the connection succeeded and before the referral request, so a failed request
    // does not take it back.
    node->network->conn_handle.add_sticky_n1(anchor, sticky_ms);
    std::vector<protocol::AnchorReferral> referrals;
    try {
        auto requesting = network::request_anchor_referrals(*node->network, anchor);
        referrals = co_await std::move(requesting);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->warn("Bootstrap connectivity: referral request failed error={}", e.what());
        co_return;
    }
    log()->info("Bootstrap connectivity: got referrals count={}", referrals.size());
    auto net = node->network;
    // The lambda holds its own copy of the network pointer. A coroutine lambda reads captures
    // through its closure, so body must live until the walk has been awaited. A referral that
    // fails to connect is dropped here and does not reach the walk; cancellation does.
    ReferralBody body = [net](NodeId peer, protocol::EndpointAddr address) -> asio::awaitable<void> {
        try {
            auto connecting = network::connect_to_peer(*net, peer, std::move(address));
            co_await std::move(connecting);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
        }
    };
    auto walking = for_each_referral(*node, referrals, node->node_id, body);
    co_await std::move(walking);
}

asio::awaitable<void> run_bootstrap_check(std::shared_ptr<Node> node, std::string default_anchor,
                                          ServiceSettings settings) {
    // The start delay is waited once; after it, each tick runs one check to its end, so two checks
    // of this task never overlap. The loop has no exit of its own and ends by an exception such as
    // cancellation.
    auto waiting = node->clock->sleep(std::chrono::seconds(settings.bootstrap_check_delay_secs));
    co_await std::move(waiting);
    runtime::Interval timer(*node->clock, std::chrono::seconds(settings.bootstrap_check_period_secs));
    for (;;) {
        auto ticking = timer.tick();
        co_await std::move(ticking);
        auto checking = check_once(node, default_anchor, settings.bootstrap_sticky_ms);
        co_await std::move(checking);
    }
}

}  // namespace

bool start_bootstrap_connectivity_check(const std::shared_ptr<Node>& node, const ServiceSettings& settings) {
    if (!node->network) return false;
    // Without a default anchor there is nothing to keep in reach.
    if (!settings.default_anchor) return false;
    const ServiceSettings s = settings.clamped();
    // The task outlives this call, so it receives its own copies of the anchor string and the
    // clamped settings, and shares ownership of the node. The result is whatever spawn reports.
    return node->spawn(run_bootstrap_check(node, *s.default_anchor, s));
}

}  // namespace nimbrel::node
