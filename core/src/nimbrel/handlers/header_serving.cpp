/*
 * Answers two version checks by comparing a stored timestamp with the one the requester sends, and
 * attaches the stored content only when ours is strictly greater. The header answer reads storage
 * with the manager locked, while the manifest answer copies what it needs from the manager and
 * unlocks it before waiting for a connection. In both, a failed read of the stored item counts as
 * having nothing newer, so the requester still gets a reply. Both write that reply after the lock
 * and the storage connection are released.
 */
#include "nimbrel/handlers/header_serving.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "nimbrel/handlers/reply.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::MessageType;

namespace {
auto log() { return util::logger("handlers"); }
}  // namespace

asio::awaitable<void> serve_blob_header_request(RequestCall call) {
    const auto request = protocol::decode_payload<protocol::BlobHeaderRequestPayload>(call.body.text());
    protocol::BlobHeaderResponsePayload reply;
    reply.post_id = request.post_id;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        clock = m->clock;
        auto getting = m->storage->get();
        auto db = co_await std::move(getting);
        std::optional<std::pair<std::string, std::uint64_t>> header;
        try {
            header = db->get_blob_header(request.post_id);
        } catch (const std::exception&) {
        }
        // With a header stored at 1700, a requester at 1700 is told nothing new and one at 1699
        // gets the JSON. A requester that sends 0 gets any header stamped 1 or later.
        if (header && header->second > request.current_updated_at) {
            reply.updated = true;
            reply.header_json = std::move(header->first);
        }
    }  // the storage connection goes first, then the lock
    // Finished explicitly: the requester sees the same clean end of stream,
    // whatever the transport does with a half that is merely dropped.
    auto replying = reply_and_finish(*clock, kRequestReplyLimit, *call.stream.send, MessageType::BlobHeaderResponse, reply);
    co_await std::move(replying);
}

asio::awaitable<void> serve_manifest_refresh(RequestCall call) {
    const auto request = protocol::decode_payload<protocol::ManifestRefreshRequestPayload>(call.body.text());
    std::shared_ptr<storage::StoragePool> pool;
    types::NodeId our_id{};
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        clock = m->clock;
        // Sharing ownership of the pool keeps it alive for the read below, which happens without
        // the manager's lock.
        pool = m->storage;
        our_id = m->our_node_id;
    }
    protocol::ManifestRefreshResponsePayload reply;
    reply.cid = request.cid;
    {
        auto getting = pool->get();
        auto db = co_await std::move(getting);
        std::optional<std::string> text;
        try {
            text = db->get_cdn_manifest(request.cid);
        } catch (const std::exception&) {
        }
        auto stored = text ? storage::read_stored_manifest(*text) : std::nullopt;
        // The pointer is null when nothing is stored, when the text does not parse, or when the
        // stored value is another kind of manifest; all three end as not updated. It points into
        // `stored`, which therefore has to outlive its use.
        const auto* author = stored ? std::get_if<types::AuthorManifest>(&stored->value) : nullptr;
        if (author && author->updated_at > request.current_updated_at) {
            types::CdnManifest fresh;
            fresh.author_manifest = *author;
            // The author's part is passed on unchanged, while host and source both name this node,
            // since the requester is getting the manifest from here.
            fresh.host = our_id;
            fresh.source = our_id;
            try {
                // The holder count is optional detail: if it cannot be read, the manifest still
                // goes out with the field's initial value.
                fresh.downstream_count = db->get_file_holder_count(request.cid);
            } catch (const std::exception&) {
            }
            reply.updated = true;
            reply.manifest = std::move(fresh);
        }
    }
    auto replying = reply_and_finish(*clock, kRequestReplyLimit, *call.stream.send, MessageType::ManifestRefreshResponse, reply);
    co_await std::move(replying);
    log()->debug("Handled manifest refresh request peer={} updated={}", types::id_to_hex(call.origin.peer),
                 reply.updated);
}

}  // namespace nimbrel::handlers
