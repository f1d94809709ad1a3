/*
 * Stores and reads the per-post seen counts through a handle that each call takes from the node's
 * storage pool, waiting for it without blocking the thread and holding it until the call ends.
 */
#include "nimbrel/node/seen_engagement.hpp"

#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::node {

boost::asio::awaitable<void> mark_post_seen(Node& node, types::PostId post_id, std::uint32_t reactions,
                                            std::uint32_t comments) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    db->set_seen_engagement(post_id, reactions, comments);
}

boost::asio::awaitable<storage::SeenEngagement> get_seen_engagement(Node& node, types::PostId post_id) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    co_return db->get_seen_engagement(post_id);
}

}  // namespace nimbrel::node
