// The social check-in cycle's task and one pass.
#include "nimbrel/node/checkin_cycle.hpp"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "nimbrel/network/anchor_connect.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/social_checkin.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// Only the ids are copied out, and the pooled connection is let go on return, so none is held
// during the network exchanges that follow.
asio::awaitable<std::vector<NodeId>> stale_routes(storage::StoragePool& pool, std::uint64_t max_age_ms) {
    auto getting = pool.get();
    auto db = co_await std::move(getting);
    std::vector<NodeId> ids;
    try {
        for (const auto& route : db->list_stale_social_routes(max_age_ms)) ids.push_back(route.node_id);
    } catch (const std::exception&) {
        // A failed read gives an empty list: the pass does nothing and the next tick tries again.
        ids.clear();
    }
    co_return ids;
}

// Takes the reply already capped by the caller. The two writes have separate handlers, so a
// failure of the first does not stop the second, and neither reaches the pass.
asio::awaitable<void> store_reply(storage::StoragePool& pool, const NodeId& id,
                                  protocol::SocialCheckinPayload reply) {
    std::vector<types::SocketAddr> addresses;
    for (const auto& text : reply.addresses) {
        // Addresses that do not parse are dropped one by one; the rest are kept.
        if (auto a = storage::parse_socket_addr(text)) addresses.push_back(*a);
    }
    auto getting = pool.get();
    auto db = co_await std::move(getting);
    try {
        db->touch_social_route_connect(id, addresses, types::ReachMethod::Direct);
    } catch (const std::exception&) {
    }
    try {
        db->update_social_route_peer_addrs(id, reply.peer_addresses);
    } catch (const std::exception&) {
    }
}

// The period doubles as the age limit, turned into milliseconds: 60 seconds lists routes not seen
// for 60000 ms. Peers are asked in sequence, so a slow one delays those after it.
asio::awaitable<void> checkin_pass(const std::shared_ptr<Node>& node, std::uint64_t period_secs) {
    auto& net = *node->network;
    auto listing = stale_routes(*node->storage, period_secs * 1000);
    const std::vector<NodeId> due = co_await std::move(listing);
    for (const auto& id : due) {
        std::optional<protocol::SocialCheckinPayload> reply;
        try {
            auto checking = network::send_social_checkin(
                net, id, network::referral_request_addresses(net.endpoint_addr()), {});
            reply = co_await std::move(checking);
        } catch (const std::exception& e) {
            // Cancellation has to leave the loop. Taken for a failed peer, it would let the pass
            // go on to the next id while the node is closing.
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Social checkin failed peer={} error={}", types::id_to_hex(id), e.what());
            continue;
        }
        // Only the node itself speaks for its route.
        if (reply->node_id != id) continue;
        auto storing = store_reply(*node->storage, id, network::capped_checkin(std::move(*reply)));
        co_await std::move(storing);
    }
}

// Holds the node by shared_ptr for as long as the task runs, which the references used inside a
// pass rely on. Each pass is awaited before the next tick, so passes never overlap.
asio::awaitable<void> run_checkin_cycle(std::shared_ptr<Node> node, std::uint64_t period_secs) {
    runtime::Interval timer(*node->clock, std::chrono::seconds(period_secs));
    for (;;) {
        auto ticking = timer.tick();
        co_await std::move(ticking);
        auto passing = checkin_pass(node, period_secs);
        co_await std::move(passing);
    }
}

}  // namespace

bool start_social_checkin_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings) {
    // Also false when the node has no network front, because a pass dereferences it without a
    // check.
    if (!node->network) return false;
    return node->spawn(run_checkin_cycle(node, settings.clamped().social_checkin_period_secs));
}

}  // namespace nimbrel::node
