/*
 * Fills the dispatch table with the rows that answer requests for content, from pull sync and
 * blobs to group keys and worm queries. Each row is a small function that moves the call into the
 * coroutine serving it. What the rows need beyond the call is held through shared pointers
 * captured in them, so it lives as long as the table or a running case uses it. Pull and
 * replication read their own bodies; a worm query is handed to a background task that takes over
 * the send half.
 */
#include "nimbrel/handlers/content_cases.hpp"

#include <memory>
#include <utility>

#include "nimbrel/connection/worm_responder.hpp"
#include "nimbrel/handlers/group_key_serving.hpp"
#include "nimbrel/handlers/header_serving.hpp"
#include "nimbrel/handlers/post_serving.hpp"
#include "nimbrel/handlers/pull_serving.hpp"
#include "nimbrel/handlers/replication_serving.hpp"
#include "nimbrel/handlers/reply.hpp"
#include "nimbrel/protocol/stream_dispatch.hpp"
#include "nimbrel/protocol/worm.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::MessageType;

namespace {

auto log() { return util::logger("handlers"); }

// The storage handle and our id are copied out before anything is read, so
// the manager is never locked while the requester takes its time.
asio::awaitable<void> serve_pull(RequestCall call, std::shared_ptr<runtime::Clock> clock) {
    std::shared_ptr<storage::StoragePool> pool;
    types::NodeId our_id{};
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        pool = m->storage;
        our_id = m->our_node_id;
    }
    // This row reads the stream itself, so the call's body is empty and the type's cap has to be
    // applied here.
    const std::uint64_t cap = protocol::decide_stream(protocol::StreamKind::Bi, call.type).cap;
    // The time limit covers reading the body only; the reply has its own limit below.
    auto reading = runtime::with_timeout(*clock, kPullReadLimit, protocol::read_frame_body(*call.stream.recv, cap),
                                         "pull request read timed out (30s)");
    std::optional<protocol::PullSyncRequestPayload> request;
    {
        const protocol::FrameBody body = co_await std::move(reading);
        request = protocol::decode_payload<protocol::PullSyncRequestPayload>(body.text());
    }  // the request's bytes go before the answer is built
    auto serving = handle_pull_request_unlocked(*pool, our_id, call.origin.peer, *request);
    const auto reply = co_await std::move(serving);
    // The request had to outlive the serving coroutine, which was given a reference into it. It is
    // freed now so that it isn't held through a slow write of the reply.
    request.reset();
    auto replying = reply_and_finish(*clock, kBulkReplyLimit, *call.stream.send, MessageType::PullSyncResponse, reply);
    co_await std::move(replying);
}

// Takes its arguments by value so that they live in this coroutine's frame: the case that spawned
// it has ended by the time the search runs.
asio::awaitable<void> answer_worm(connection::ManagerHandle manager, connection::AddressResolver resolve,
                                  types::NodeId asker, protocol::FrameBody body,
                                  std::unique_ptr<protocol::SendStream> send) {
    auto serving = connection::serve_worm_query(manager, std::move(resolve), asker, body, std::move(send));
    co_await std::move(serving);
}

// A repeated query is answered empty by the responder at once; any other is
// searched for in a task of its own, and the case ends without waiting.
asio::awaitable<void> serve_worm(RequestCall call, ContentServices services) {
    // Decoded before the body is moved into the task, so a query that fails to decode ends the
    // case with no task started.
    const auto query = protocol::decode_payload<protocol::WormQueryPayload>(call.body.text());
    log()->debug("Received worm query peer={} target={} ttl={}", types::id_to_hex(call.origin.peer),
                 types::id_to_hex(query.target), query.ttl);
    auto answering = answer_worm(call.origin.manager, std::move(services.resolve), call.origin.peer,
                                 std::move(call.body), std::move(call.stream.send));
    // When the task is not accepted the case fails, and a failed case sends no reply.
    if (!services.background->spawn(std::move(answering))) throw Error("node is closing");
    co_return;
}

}  // namespace

// Call once per table: a second call throws at the first type already registered.
void register_content_cases(CaseTable& table, ContentServices&& services) {
    if (!services.clock || !services.background) throw Error("content cases need a clock and the node's tasks");
    // The seed gets one heap copy whose deleter wipes it before freeing, so the bytes are cleared
    // when the last holder lets go, be it the table's row or a running call.
    std::shared_ptr<const crypto::Seed> seed(new crypto::Seed(services.identity_seed), [](crypto::Seed* s) {
        crypto::wipe(*s);
        delete s;
    });
    // Must come before the move below. The shared services last as long as the table and are
    // copied for each worm query, and every copy would otherwise carry the seed.
    crypto::wipe(services.identity_seed);
    auto shared = std::make_shared<const ContentServices>(std::move(services));
    table.add_request(
        MessageType::PullSyncRequest, [shared](RequestCall call) { return serve_pull(std::move(call), shared->clock); },
        true);
    table.add_request(MessageType::PostFetchRequest, [](RequestCall call) { return serve_post_fetch(std::move(call)); });
    table.add_request(MessageType::BlobRequest, [](RequestCall call) { return serve_blob_request(std::move(call)); });
    table.add_request(MessageType::BlobHeaderRequest,
                      [](RequestCall call) { return serve_blob_header_request(std::move(call)); });
    table.add_request(MessageType::ManifestRefreshRequest,
                      [](RequestCall call) { return serve_manifest_refresh(std::move(call)); });
    // Only this row captures the seed; the other cases never receive it.
    table.add_request(MessageType::GroupKeyRequest,
                      [seed](RequestCall call) { return serve_group_key_request(std::move(call), seed); });
    table.add_request(
        MessageType::ReplicationRequest,
        [shared](RequestCall call) {
            return serve_replication_request(std::move(call), ReplicationServing{shared->clock, shared->background});
        },
        true);
    // Passes a copy of the services, since the case moves the resolver out of its own and later
    // queries need it again.
    table.add_request(MessageType::WormQuery, [shared](RequestCall call) { return serve_worm(std::move(call), *shared); });
}

}  // namespace nimbrel::handlers
