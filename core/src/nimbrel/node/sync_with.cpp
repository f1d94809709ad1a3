/*
 * Runs an on-demand sync as a chain of awaited steps in which the cascade's result decides the
 * route of the pull: a relay pipe is consumed directly, otherwise the network front does the
 * pulling. Errors from the cascade, the pull and the prefetch are not caught here. The follow
 * update and the engagement fetch sit in try blocks that let only cancellation through, so their
 * other failures do not stop the sync.
 */
#include "nimbrel/node/sync_with.hpp"

#include <cstdint>
#include <exception>
#include <utility>

#include "nimbrel/connection/pull_client.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/node/blob_prefetch.hpp"
#include "nimbrel/node/connect_by_id.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

}  // namespace

asio::awaitable<void> sync_with(std::shared_ptr<Node> node, types::NodeId target) {
    auto calls = node_connect_calls(node);
    // The overload takes the calls by reference, so this frame keeps `calls` and awaits the inner
    // task to its end; handing the inner awaitable back instead would leave that reference
    // dangling.
    auto syncing = sync_with(std::move(node), target, *calls);
    co_await std::move(syncing);
}

asio::awaitable<void> sync_with(std::shared_ptr<Node> node, types::NodeId target, ConnectCalls& calls) {
    auto connecting = connect_cascade(calls, target);
    Reached reached = co_await std::move(connecting);

    try {
        // The database handle is local to this block, so it is gone before the network pull
        // begins.
        auto getting = node->storage->get();
        auto db = co_await std::move(getting);
        db->update_follow_last_sync(target, 0);
    } catch (const std::exception& e) {
        // A swallowed cancellation would let a cancelled sync carry on into the pull.
        if (runtime::is_cancellation(e)) throw;
    }

    std::uint64_t posts = 0;
    if (reached.relayed) {
        // The pipe is moved out, so it serves this one pull only.
        auto pulling = connection::pull_over_pipe(std::move(reached.relayed->pipe), node->storage, target,
                                                  node->network->clock, node->node_id);
        const auto got = co_await std::move(pulling);
        posts = got.new_posts;
    } else {
        auto pulling = network::pull_from_peer(*node->network, target);
        const auto got = co_await std::move(pulling);
        posts = got.new_posts;
    }

    std::uint64_t headers = 0;
    try {
        connection::ConnHandle handle = node->network->conn_handle;
        auto fetching = handle.fetch_engagement_from_peer(target);
        headers = co_await std::move(fetching);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }

    log()->info("Sync complete peer={} posts={} engagement_headers={}", types::id_to_hex(target), posts, headers);
    if (posts > 0) {
        auto prefetching = prefetch_blobs_from_peer(*node, target);
        co_await std::move(prefetching);
    }
}

}  // namespace nimbrel::node
