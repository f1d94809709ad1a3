// The pull cycle's task.
#include "nimbrel/node/pull_cycle.hpp"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/node/blob_prefetch.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// True when some follow was last synced longer than `max_age_ms` ago; a
// read error counts as none.
asio::awaitable<bool> any_stale_follow(storage::StoragePool& pool, std::uint64_t max_age_ms) {
    auto getting = pool.get();
    auto db = co_await std::move(getting);
    // Only the query is covered; a failure to get a connection from the pool still reaches the
    // caller.
    try {
        co_return !db->get_stale_follows(max_age_ms).empty();
    } catch (const std::exception&) {
        co_return false;
    }
}

// The peer list is read after the pull, so a peer that connected during the pull is included and
// one that left is not. Prefetches run one after another.
asio::awaitable<void> pull_from_every_peer(const std::shared_ptr<Node>& node) {
    auto pulling = network::pull_from_all(*node->network);
    co_await std::move(pulling);
    connection::ConnHandle handle = node->network->conn_handle;
    auto listing = handle.connected_peers();
    const auto peers = co_await std::move(listing);
    for (const auto& peer : peers) {
        auto prefetching = prefetch_blobs_from_peer(*node, peer);
        co_await std::move(prefetching);
    }
}

// Pulls from a single peer. An ordinary failure ends only this attempt and is logged at debug, so
// the cycle goes on to its next tick.
asio::awaitable<void> pull_from_one_peer(const std::shared_ptr<Node>& node, types::NodeId peer) {
    connection::ConnHandle handle = node->network->conn_handle;
    connection::PullSyncStats stats;
    log()->trace("Tier-2 pull peer={}", types::id_to_hex(peer));
    try {
        auto pulling = handle.pull_from_peer(peer);
        stats = co_await std::move(pulling);
    } catch (const std::exception& e) {
        // Cancellation must pass through, or a cancelled task would carry on with its loop.
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Tiered pull failed error={}", e.what());
        co_return;
    }
    // Without new posts the prefetch is skipped.
    if (stats.new_posts == 0) co_return;
    log()->debug("Tiered pull complete posts={}", stats.new_posts);
    auto prefetching = prefetch_blobs_from_peer(*node, peer);
    co_await std::move(prefetching);
}

// Holds the node by shared pointer, so the node stays alive as long as the task's frame does. The
// choice for each tick is left to plan_pull_tick, and this loop only gathers its inputs and
// carries it out.
asio::awaitable<void> run_pull_cycle(std::shared_ptr<Node> node, std::uint64_t period_secs,
                                     std::uint64_t stale_age_ms) {
    runtime::Interval timer(*node->clock, std::chrono::seconds(period_secs));
    bool first_tick = true;
    std::uint64_t pulls_made = 0;
    for (;;) {
        auto ticking = timer.tick();
        co_await std::move(ticking);
        PullTickPlan plan;
        std::vector<types::NodeId> peers;
        if (first_tick) {
            // The first tick pulls whether or not a follow is stale, so neither staleness nor the
            // peers are looked up; the plan ignores the false and 0 passed here.
            plan = plan_pull_tick(true, false, 0, pulls_made);
            first_tick = false;
        } else {
            auto checking = any_stale_follow(*node->storage, stale_age_ms);
            const bool stale = co_await std::move(checking);
            // The connected peers are asked for only when there is something to pull. Otherwise
            // the list stays empty and the plan is to do nothing.
            if (stale) {
                connection::ConnHandle handle = node->network->conn_handle;
                auto listing = handle.connected_peers();
                peers = co_await std::move(listing);
            }
            plan = plan_pull_tick(false, stale, peers.size(), pulls_made);
        }
        switch (plan.kind) {
            case PullTickPlan::Kind::all_peers: {
                auto pulling = pull_from_every_peer(node);
                co_await std::move(pulling);
                break;
            }
            case PullTickPlan::Kind::one_peer: {
                // Counted before the pull, so a peer that fails still uses up its turn and the
                // next tick moves on to the following position.
                ++pulls_made;
                // The position was taken modulo the size of this same list, so it is in range.
                auto pulling = pull_from_one_peer(node, peers[plan.position]);
                co_await std::move(pulling);
                break;
            }
            case PullTickPlan::Kind::nothing:
                break;
        }
    }
}

}  // namespace

// The check for zero connected peers also guards the modulo below. With 3 peers connected,
// pulls_made of 7 gives position 1 and 8 gives position 2. If the number of peers changes between
// ticks, the same counter is simply reduced by the new size.
PullTickPlan plan_pull_tick(bool first_tick, bool any_stale, std::size_t connected, std::uint64_t pulls_made) {
    if (first_tick) return {PullTickPlan::Kind::all_peers, 0};
    if (!any_stale || connected == 0) return {PullTickPlan::Kind::nothing, 0};
    return {PullTickPlan::Kind::one_peer, static_cast<std::size_t>(pulls_made % connected)};
}

bool start_pull_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings) {
    // The task dereferences both pointers without checking, so it is not started when either is
    // missing.
    if (!node->network || !node->storage) return false;
    const ServiceSettings s = settings.clamped();
    return node->spawn(run_pull_cycle(node, s.pull_period_secs, s.pull_stale_age_ms));
}

}  // namespace nimbrel::node
