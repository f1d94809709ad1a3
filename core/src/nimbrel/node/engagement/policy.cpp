/*
 * Keeps one post's comment policy in the local store and reads it back. A change is stored first
 * and then handed to publish_engagement, so a store that throws ends the call before anything is
 * sent.
 */
#include "nimbrel/node/engagement/policy.hpp"

#include <utility>

#include "nimbrel/node/engagement/publish.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

asio::awaitable<void> set_comment_policy(Node& node, types::PostId post_id, types::CommentPolicy policy) {
    {
        // The block gives the pooled connection back before the publish is awaited, so slow
        // holders do not keep it busy.
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        db->set_comment_policy(post_id, policy);
    }
    const std::uint64_t now = node.clock->now_ms();
    using Op = types::BlobHeaderDiffOp;
    auto publishing =
        publish_engagement(node, post_id, Op{Op::Box<Op::SetPolicy>(Op::SetPolicy{std::move(policy)})}, now);
    co_await std::move(publishing);
}

asio::awaitable<std::optional<types::CommentPolicy>> get_comment_policy(Node& node, types::PostId post_id) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    co_return db->get_comment_policy(post_id);
}

}  // namespace nimbrel::node
