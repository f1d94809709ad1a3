#include "nimbrel/handlers/replication_fetch.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/connection/post_fetch_client.hpp"
#include "nimbrel/control/intake.hpp"
#include "nimbrel/network/blob_fetch.hpp"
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
        // In a transaction of its own: a special post whose effect is refused
        // leaves nothing stored, and the peer is no holder of it.
        db->transaction([&] { control::receive_post(*db, post.id, post.post, post.visibility, post.intent); });
    } catch (const std::exception&) {
        co_return;
    }
    try {
        db->touch_file_holder(post.id, requester, {}, storage::HolderDirection::Received);
    } catch (const std::exception&) {
    }
}

// Records a fetched attachment and the peer it came from. Its creation time
// is the post's, but never later than now, so a peer cannot make its blob
// look newer to eviction than it is.
asio::awaitable<void> keep_blob(const connection::ManagerHandle& manager, const types::NodeId& requester,
                                const protocol::SyncPost& post, const types::Attachment& attachment,
                                std::uint64_t size) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    const std::uint64_t created_at = std::min(post.post.timestamp_ms, m->now_ms());
    auto getting = m->storage->get();
    auto db = co_await std::move(getting);
    try {
        db->record_blob(attachment.cid, post.id, post.post.author, size, attachment.mime_type, created_at);
    } catch (const std::exception&) {
    }
    try {
        db->touch_file_holder(attachment.cid, requester, {}, storage::HolderDirection::Received);
    } catch (const std::exception&) {
    }
}

// The post's attachments not on disk yet, one at a time on the same
// connection; a failure ends only that attachment.
asio::awaitable<void> fetch_attachments(const connection::ManagerHandle& manager, const types::NodeId& requester,
                                        const transport::Connection& conn, const std::shared_ptr<runtime::Clock>& clock,
                                        const std::shared_ptr<blob::BlobStore>& blobs, const protocol::SyncPost& post) {
    for (const auto& attachment : post.post.attachments) {
        if (blobs->has(attachment.cid)) continue;
        std::optional<std::uint64_t> size;
        try {
            auto fetching = network::fetch_and_store_blob_on(conn, attachment.cid, {}, clock, blobs);
            auto fetched = co_await std::move(fetching);
            if (fetched.bytes) size = fetched.bytes->size();
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Replication blob fetch failed cid={} error={}", types::id_to_hex(attachment.cid), e.what());
        }
        if (!size) continue;
        auto keeping = keep_blob(manager, requester, post, attachment, *size);
        co_await std::move(keeping);
    }
}

}  // namespace

asio::awaitable<void> fetch_replicated_from_requester(std::vector<types::PostId> post_ids,
                                                      connection::ManagerHandle manager, types::NodeId requester) {
    std::optional<transport::Connection> conn;
    std::shared_ptr<runtime::Clock> clock;
    std::shared_ptr<blob::BlobStore> blobs;
    {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        conn = m->get_any_connection(requester);
        clock = m->clock;
        blobs = m->blob_store;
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
        if (!blobs) continue;
        auto attaching = fetch_attachments(manager, requester, *conn, clock, blobs, *post);
        co_await std::move(attaching);
    }
    if (fetched > 0) {
        log()->debug("Fetched replicated posts from requester fetched={} peer={}", fetched,
                     types::id_to_hex(requester));
    }
}

}  // namespace nimbrel::handlers
