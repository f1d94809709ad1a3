// The replication cycle's task and pass.
#include "nimbrel/node/replication.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/network/network.hpp"
#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/own_ids.hpp"
#include "nimbrel/node/replication_plan.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// The own posts of the window, each with its time and holder count.
std::vector<OwnPost> read_own_posts(storage::Storage& db, const Node& node, std::uint64_t cutoff) {
    // Errors from listing the authors or their ids leave this function and end the pass, whereas a
    // failed lookup for a single post costs only that detail.
    std::vector<OwnPost> posts;
    for (const auto& author : own_ids(db, node)) {
        // Time 0 and no holder count stand until the second loop fills them in; a post that cannot
        // be read keeps its time of 0 and stays in the list.
        for (const auto& id : db.get_own_recent_post_ids(author, cutoff)) posts.push_back({id, 0, std::nullopt});
    }
    for (auto& p : posts) {
        try {
            if (auto post = db.get_post(p.id)) p.timestamp_ms = post->timestamp_ms;
        } catch (const std::exception&) {
        }
        try {
            p.holders = db.get_file_holder_count(p.id);
        } catch (const std::exception&) {
            p.holders.reset();
        }
    }
    return posts;
}

// Owns the node for as long as the task runs. Each pass is awaited before the next tick, so two
// passes of one cycle never overlap.
asio::awaitable<void> replication_cycle(std::shared_ptr<Node> node, std::uint64_t delay_secs,
                                        std::uint64_t period_secs, std::uint64_t window_ms) {
    auto waiting = node->clock->sleep(std::chrono::seconds(delay_secs));
    co_await std::move(waiting);
    runtime::Interval timer(*node->clock, std::chrono::seconds(period_secs));
    for (;;) {
        auto ticking = timer.tick();
        co_await std::move(ticking);
        // The try is inside the loop, so a failed pass is logged and the next tick still comes.
        // Only a cancellation gets out, which is how the task ends.
        try {
            auto checking = run_replication_check(node, window_ms);
            co_await std::move(checking);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Replication check failed error={}", e.what());
        }
    }
}

}  // namespace

asio::awaitable<void> run_replication_check(std::shared_ptr<Node> node, std::uint64_t window_ms) {
    const std::uint64_t cutoff = replication_cutoff(node->clock->now_ms(), window_ms);
    connection::ConnHandle handle = node->network->conn_handle;
    auto listing = handle.connected_peers();
    const std::vector<types::NodeId> connected = co_await std::move(listing);
    // Tested before storage is touched, so a node without links does no database work.
    if (connected.empty()) {
        log()->debug("No peers for replication");
        co_return;
    }

    std::vector<OwnPost> posts;
    std::vector<PeerFacts> peers;
    {
        // The block ends the use of `db` before the request goes out, so it is not held while
        // waiting for a peer.
        auto getting = node->storage->get();
        auto db = co_await std::move(getting);
        try {
            posts = read_own_posts(*db, *node, cutoff);
        } catch (const std::exception& e) {
            log()->debug("Replication: failed to get own recent posts error={}", e.what());
            co_return;
        }
        for (const auto& id : connected) {
            if (id == node->node_id) continue;
            // These reads are outside the try above: if one throws, the whole pass ends and
            // replication_cycle logs it.
            peers.push_back({id, db->get_peer_device_role(id), db->get_peer_cache_pressure(id)});
        }
    }

    std::vector<types::PostId> offer = replication_offer(std::move(posts));
    if (offer.empty()) co_return;
    const auto target = replication_target(peers, node->node_id);
    // Also taken when the node's own id was the only one connected, since that leaves `peers`
    // empty.
    if (!target) {
        log()->debug("No peers available for replication");
        co_return;
    }
    auto request = replication_request(std::move(offer));
    // Counted now because the request is moved into the send below, and the log line at the end
    // still needs the number.
    const std::size_t requested = request.post_ids.size();
    const std::string peer = types::id_to_hex(*target);

    std::optional<protocol::ReplicationResponsePayload> reply;
    std::string error;
    try {
        auto sending = network::send_replication_request(*node->network, *target, std::move(request));
        reply = co_await std::move(sending);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        error = e.what();
    }
    // A failed request is logged and the pass ends normally, without turning to another peer. The
    // same holds for a partial answer: if 4 of 10 posts are accepted, the other 6 are not offered
    // elsewhere in this pass.
    if (!reply) {
        log()->debug("Replication: request failed peer={} error={}", peer, error);
    } else if (reply->accepted.empty()) {
        log()->debug("Replication: peer rejected all posts peer={}", peer);
    } else {
        log()->debug("Replication: peer accepted posts peer={} accepted={} requested={}", peer, reply->accepted.size(),
                     requested);
    }
}

bool start_replication_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings) {
    // run_replication_check uses the network without checking it, so no cycle is started without
    // one.
    if (!node->network) return false;
    // The cycle gets copies of the clamped values, so changing the settings later does not affect
    // one that is already running.
    const ServiceSettings s = settings.clamped();
    return node->spawn(
        replication_cycle(node, s.replication_delay_secs, s.replication_period_secs, s.replication_window_ms));
}

}  // namespace nimbrel::node
