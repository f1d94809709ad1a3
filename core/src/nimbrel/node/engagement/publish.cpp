/*
 * Wraps one operation in a diff under the default posting id and awaits its propagation. Ordinary
 * send failures end as a debug log line, so callers carry on after the change they have stored.
 */
#include "nimbrel/node/engagement/publish.hpp"

#include <exception>
#include <utility>

#include "nimbrel/network/push.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

boost::asio::awaitable<void> publish_engagement(Node& node, types::PostId post_id, types::BlobHeaderDiffOp op,
                                                std::uint64_t timestamp_ms) {
    protocol::BlobHeaderDiffPayload diff;
    diff.post_id = post_id;
    diff.author = node.default_posting_id;
    diff.ops.push_back(std::move(op));
    diff.timestamp_ms = timestamp_ms;
    try {
        auto sending = network::propagate_engagement_diff(*node.network, post_id, std::move(diff), node.node_id);
        co_await std::move(sending);
    } catch (const std::exception& e) {
        // Cancellation is thrown on: swallowed here, a stopping caller would run on as if the send
        // had finished.
        if (runtime::is_cancellation(e)) throw;
        util::logger("node")->debug("Engagement diff not sent post_id={} error={}", types::id_to_hex(post_id),
                                    e.what());
    }
}

}  // namespace nimbrel::node
