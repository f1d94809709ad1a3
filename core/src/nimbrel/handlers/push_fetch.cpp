/*
 * Fetches the posts a manifest push announced from the peer that pushed it, then their
 * attachments. The first pass asks for one post at a time, checks and stores it, and registers
 * with the sender. The second pass walks the same list for missing blobs, and runs only if the
 * first stored something. Connection and clock are copied out at the start and each storage helper
 * takes the manager's lock for itself, so the lock is not held during a network exchange. Ordinary
 * request and fetch failures skip one item, while a cancellation is rethrown and ends the run.
 */
#include "nimbrel/handlers/push_fetch.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/control/intake.hpp"
#include "nimbrel/handlers/push_send.hpp"
#include "nimbrel/network/blob_fetch.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("handlers"); }

// The post the sender answers with, or none: a failure, a time-out, another
// reply type and an empty reply are all nothing to store.
asio::awaitable<std::optional<protocol::SyncPost>> request_post(runtime::Clock& clock, transport::Connection conn,
                                                                const types::PostId& post_id,
                                                                const FetchLimits& limits) {
    try {
        // Three waits are timed one by one: opening the request, the reply's type and its body. A
        // slow peer can therefore hold one post for up to twice limits.request plus
        // limits.post_body.
        auto requesting = runtime::with_timeout(
            clock, limits.request,
            connection::open_request(std::move(conn), protocol::MessageType::PostFetchRequest,
                                     protocol::PostFetchRequestPayload{post_id}),
            "post fetch request timed out");
        auto stream = co_await std::move(requesting);
        auto typing = runtime::with_timeout(clock, limits.request, protocol::read_message_type(*stream.recv),
                                            "post fetch reply timed out");
        const auto type = co_await std::move(typing);
        // The type comes before the body on the stream, so it is checked before anything is
        // decoded as a post.
        if (type != protocol::MessageType::PostFetchResponse) co_return std::nullopt;
        auto reading = runtime::with_timeout(
            clock, limits.post_body,
            protocol::read_payload<protocol::PostFetchResponsePayload>(*stream.recv, protocol::kCap64MiB),
            "post fetch reply timed out");
        auto reply = co_await std::move(reading);
        co_return std::move(reply.post);
    } catch (const std::exception& e) {
        // A cancellation has to leave this function. Turned into none, it would look like a
        // missing post and the caller would go on to the next one.
        if (runtime::is_cancellation(e)) throw;
        co_return std::nullopt;
    }
}

// True when the post was newly stored here.
asio::awaitable<bool> store_post(const connection::ManagerHandle& manager, const types::NodeId& sender,
                                 const protocol::SyncPost& post) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    if (!m->storage) co_return false;
    auto getting = m->storage->get();
    auto db = co_await std::move(getting);
    bool stored = false;
    try {
        // In a transaction of its own: a special post whose effect is refused
        // leaves nothing stored.
        stored = db->transaction(
            [&] { return control::receive_post(*db, post.id, post.post, post.visibility, post.intent); });
    } catch (const std::exception&) {
        co_return false;
    }
    // A false from receive_post ends here without an exception, so the holder and sync records
    // below are written only for a newly stored post.
    if (!stored) co_return false;
    // This bookkeeping lies outside the transaction. If it fails the post stays stored and the
    // result is still true.
    try {
        db->touch_file_holder(post.id, sender, {}, storage::HolderDirection::Received);
    } catch (const std::exception&) {
    }
    try {
        db->update_follow_last_sync(post.post.author, m->now_ms());
        // The author may be the persona of a followed node, in which case that node's follow is
        // marked as synced too. Both updates share one try, so a failure in the first skips the
        // second.
        if (auto node = storage::node_of_followed_persona(db->db(), post.post.author)) db->update_follow_last_sync(*node, m->now_ms());
    } catch (const std::exception&) {
    }
    co_return true;
}

// The attachments of a post stored here, or none.
asio::awaitable<std::optional<std::vector<types::Attachment>>> stored_attachments(
    const connection::ManagerHandle& manager, const types::PostId& post_id) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    if (!m->storage) co_return std::nullopt;
    auto getting = m->storage->get();
    auto db = co_await std::move(getting);
    try {
        // Attachments come from the stored post, not from the reply, so a post that was refused or
        // never arrived gives none and its blobs are not fetched.
        auto post = db->get_post(post_id);
        if (!post) co_return std::nullopt;
        co_return std::move(post->attachments);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Runs once the blob is on disk. A failure here is dropped, so fetch_one_blob still reports true
// without a row having been written.
asio::awaitable<void> record_blob(const connection::ManagerHandle& manager, const types::Attachment& attachment,
                                  const types::PostId& post_id, const types::NodeId& author, std::uint64_t size) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    if (!m->storage) co_return;
    auto getting = m->storage->get();
    auto db = co_await std::move(getting);
    try {
        // Created now: the declared size is no time.
        db->record_blob(attachment.cid, post_id, author, size, attachment.mime_type, m->now_ms());
    } catch (const std::exception&) {
    }
}

// True when the blob was fetched, checked and is on disk now.
asio::awaitable<bool> fetch_one_blob(const connection::ManagerHandle& manager, transport::Connection conn,
                                     std::shared_ptr<runtime::Clock> clock, std::shared_ptr<blob::BlobStore> store,
                                     const types::Attachment& attachment, const types::PostId& post_id,
                                     const types::NodeId& author) {
    std::uint64_t size = 0;
    try {
        auto fetching = network::fetch_and_store_blob_on(std::move(conn), attachment.cid, {}, clock, store);
        auto fetched = co_await std::move(fetching);
        if (!fetched.bytes) co_return false;  // the sender does not have it
        // The size recorded is that of the bytes received, not the one the attachment declares.
        size = fetched.bytes->size();
    } catch (const std::exception& e) {
        // Rethrown for the same reason as in request_post: the blob loop would otherwise carry on
        // after the task was cancelled.
        if (runtime::is_cancellation(e)) throw;
        log()->debug("ManifestPush blob fetch failed cid={} error={}", types::id_to_hex(attachment.cid), e.what());
        co_return false;
    }
    auto recording = record_blob(manager, attachment, post_id, author, size);
    co_await std::move(recording);
    co_return true;
}

}  // namespace

// The parameters are taken by value, so the coroutine's frame owns them and they outlive the call
// that started it.
asio::awaitable<FetchSummary> fetch_manifest_push_posts(connection::ManagerHandle manager, types::NodeId sender,
                                                        FetchList fetch, FetchLimits limits) {
    FetchSummary summary;
    transport::Connection conn;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        auto it = m->connections.find(sender);
        if (it == m->connections.end()) co_return summary;
        // The whole run uses this copy, even if the manager's entry for the sender changes
        // meanwhile. A sender without an entry gives an empty summary.
        conn = it->second.conn;
        clock = m->clock;
    }

    for (const auto& wanted : fetch) {
        const types::PostId& post_id = wanted.first;
        const types::NodeId& author = wanted.second;
        // The limit counts posts stored, not posts asked for. If two of five wanted posts are
        // refused, discovered ends at three at most.
        if (summary.discovered >= kMaxFetchPosts) break;
        auto requesting = request_post(*clock, conn, post_id, limits);
        auto post = co_await std::move(requesting);
        if (!post) continue;
        // Only the post asked for, whose bytes give its id, by the author
        // whose manifest announced it.
        if (post->id != post_id || post->post.author != author) continue;
        if (!content::verify_post_id(post->id, post->post)) continue;
        auto storing = store_post(manager, sender, *post);
        const bool stored = co_await std::move(storing);
        if (!stored) continue;
        // Sent only after the post is stored, so the node does not register for one it failed to
        // keep.
        auto registering = send_push(*clock, conn, protocol::MessageType::PostDownstreamRegister,
                                     protocol::encode_payload(protocol::PostDownstreamRegisterPayload{post->id}),
                                     limits.request);
        co_await std::move(registering);
        ++summary.discovered;
    }
    if (summary.discovered == 0) co_return summary;
    log()->debug("ManifestPush post discovery — fetching blobs discovered={}", summary.discovered);

    std::shared_ptr<blob::BlobStore> store;
    {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        store = m->blob_store;
    }
    // Without a blob store the posts still count and only the attachments are left out.
    if (!store) co_return summary;
    // Walks the full list, including entries the first pass skipped or did not reach. A post that
    // was already stored here gets its missing blobs this way.
    for (const auto& wanted : fetch) {
        auto reading = stored_attachments(manager, wanted.first);
        auto attachments = co_await std::move(reading);
        if (!attachments) continue;
        for (const auto& attachment : *attachments) {
            // An attachment shared by two posts is fetched for the first and skipped for the
            // second. If the first fetch failed, the second post tries again.
            if (store->has(attachment.cid)) continue;
            auto fetching = fetch_one_blob(manager, conn, clock, store, attachment, wanted.first, wanted.second);
            const bool stored = co_await std::move(fetching);
            // The bool adds 1 for a blob stored and 0 for a failure, and a failure does not stop
            // the remaining attachments.
            summary.blobs_stored += stored;
        }
    }
    co_return summary;
}

}  // namespace nimbrel::handlers
