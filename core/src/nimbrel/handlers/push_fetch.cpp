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
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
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
        auto requesting = runtime::with_timeout(
            clock, limits.request,
            connection::open_request(std::move(conn), protocol::MessageType::PostFetchRequest,
                                     protocol::PostFetchRequestPayload{post_id}),
            "post fetch request timed out");
        auto stream = co_await std::move(requesting);
        auto typing = runtime::with_timeout(clock, limits.request, protocol::read_message_type(*stream.recv),
                                            "post fetch reply timed out");
        const auto type = co_await std::move(typing);
        if (type != protocol::MessageType::PostFetchResponse) co_return std::nullopt;
        auto reading = runtime::with_timeout(
            clock, limits.post_body,
            protocol::read_payload<protocol::PostFetchResponsePayload>(*stream.recv, protocol::kCap64MiB),
            "post fetch reply timed out");
        auto reply = co_await std::move(reading);
        co_return std::move(reply.post);
    } catch (const std::exception& e) {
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
        stored = control::receive_post(*db, post.id, post.post, post.visibility, post.intent);
    } catch (const std::exception&) {
        co_return false;
    }
    if (!stored) co_return false;
    try {
        db->touch_file_holder(post.id, sender, {}, storage::HolderDirection::Received);
    } catch (const std::exception&) {
    }
    try {
        db->update_follow_last_sync(post.post.author, m->now_ms());
    } catch (const std::exception&) {
    }
    co_return true;
}

}  // namespace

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
        conn = it->second.conn;
        clock = m->clock;
    }

    for (const auto& wanted : fetch) {
        const types::PostId& post_id = wanted.first;
        const types::NodeId& author = wanted.second;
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
        auto registering = send_push(*clock, conn, protocol::MessageType::PostDownstreamRegister,
                                     protocol::encode_payload(protocol::PostDownstreamRegisterPayload{post->id}),
                                     limits.request);
        co_await std::move(registering);
        ++summary.discovered;
    }
    if (summary.discovered == 0) co_return summary;
    log()->debug("ManifestPush post discovery — fetching blobs discovered={}", summary.discovered);
    co_return summary;
}

}  // namespace nimbrel::handlers
