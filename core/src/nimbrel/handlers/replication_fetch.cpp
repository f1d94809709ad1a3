#include "nimbrel/handlers/replication_fetch.hpp"

#include <exception>
#include <memory>
#include <optional>

#include "nimbrel/connection/post_fetch_client.hpp"
#include "nimbrel/control/intake.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("handlers"); }

// Stores the fetched post and records the peer as having sent it.
asio::awaitable<void> keep_post(const connection::ManagerHandle& manager, const types::NodeId& requester,
                                const protocol::SyncPost& post) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    auto getting = m->storage->get();
    auto db = co_await std::move(getting);
    try {
        control::receive_post(*db, post.id, post.post, post.visibility, post.intent);
    } catch (const std::exception&) {
    }
    try {
        db->touch_file_holder(post.id, requester, {}, storage::HolderDirection::Received);
    } catch (const std::exception&) {
    }
}

}  // namespace

asio::awaitable<void> fetch_replicated_from_requester(std::vector<types::PostId> post_ids,
                                                      connection::ManagerHandle manager, types::NodeId requester) {
    std::optional<transport::Connection> conn;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        conn = m->get_any_connection(requester);
        clock = m->clock;
    }
    if (!conn || !*conn) co_return;
    std::uint64_t fetched = 0;
    for (const auto& id : post_ids) {
        std::optional<protocol::SyncPost> post;
        try {
            auto fetching = connection::post_fetch_over(*conn, *clock, id);
            post = co_await std::move(fetching);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
        }
        if (!post) continue;
        auto keeping = keep_post(manager, requester, *post);
        co_await std::move(keeping);
        ++fetched;
    }
    if (fetched > 0) {
        log()->debug("Fetched replicated posts from requester fetched={} peer={}", fetched,
                     types::id_to_hex(requester));
    }
}

}  // namespace nimbrel::handlers
