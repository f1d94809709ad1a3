/*
 * Answers two requests for stored content, one for a post and one for a blob. Both cases decode
 * the request, copy the shared handles they need out of the manager under its lock, and do their
 * storage work and reply after the lock is released. The reply is filled in only when the content
 * may go out. Storage lookups run through a helper that turns a failure into an empty result, so a
 * failed lookup thins the answer where it would otherwise end the request.
 */
#include "nimbrel/handlers/post_serving.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/handlers/relay_introduce.hpp"
#include "nimbrel/handlers/reply.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/blob_data.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::MessageType;

namespace {

auto log() { return util::logger("handlers"); }

// A failed read gives the value-initialised result: no value for an optional, an empty vector, or
// 0 for a count.
template <class F>
auto or_none(F read) -> decltype(read()) {
    try {
        return read();
    } catch (const std::exception&) {
        return {};
    }
}

// The manifest a blob is served with: an author's own manifest is wrapped
// with this node as host and source; a relayed one goes out unchanged.
std::optional<types::CdnManifest> served_manifest(storage::Storage& db, const types::BlobId& cid,
                                                  const types::NodeId& our_id) {
    auto text = or_none([&] { return db.get_cdn_manifest(cid); });
    if (!text) return std::nullopt;
    auto stored = storage::read_stored_manifest(*text);
    if (!stored) return std::nullopt;
    if (const auto* cdn = stored->cdn()) return *cdn;
    types::CdnManifest out;
    // With no cdn manifest the stored value has to be the author's own; std::get throws if it
    // holds anything else, which fails the request.
    out.author_manifest = std::get<types::AuthorManifest>(stored->value);
    out.host = our_id;
    out.source = our_id;
    // A failed count reads as 0, so the manifest still goes out.
    out.downstream_count = or_none([&] { return db.get_file_holder_count(cid); });
    return out;
}

// Records the requester as a holder and tells it either that it is registered or whom to ask
// instead. Without a usable address it does neither, and the blob is still served.
void register_downstream(storage::Storage& db, const types::NodeId& requester, bool loopback_requester,
                         const protocol::BlobRequestPayload& request, protocol::BlobResponsePayload& reply) {
    const auto addresses = claimed_addresses(request.requester_addresses, loopback_requester);
    if (addresses.empty()) return;
    // Read before the touch below, so a first-time requester is not counted towards the limit:
    // with 4 earlier holders it is registered, with 5 it gets the redirect list.
    const std::uint32_t before = or_none([&] { return db.get_file_holder_count(request.cid); });
    try {
        db.touch_file_holder(request.cid, requester, addresses, storage::HolderDirection::Sent);
    } catch (const std::exception&) {
    }
    if (before < kDownstreamHolderLimit) {
        reply.cdn_registered = true;
        return;
    }
    for (auto& holder : or_none([&] { return db.get_file_holders(request.cid); })) {
        // The touch above normally puts the requester in this list too, and sending it to itself
        // would be useless.
        if (holder.peer == requester) continue;
        reply.cdn_redirect_peers.push_back(types::PeerWithAddress{types::id_to_hex(holder.peer), std::move(holder.addresses)});
    }
}

}  // namespace

asio::awaitable<void> serve_post_fetch(RequestCall call) {
    const auto request = protocol::decode_payload<protocol::PostFetchRequestPayload>(call.body.text());
    log()->debug("Received PostFetch request peer={} post={}", types::id_to_hex(call.origin.peer),
                 types::id_to_hex(request.post_id));
    std::shared_ptr<storage::StoragePool> pool;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        pool = m->storage;
        clock = m->clock;
    }
    protocol::PostFetchResponsePayload reply;
    reply.post_id = request.post_id;
    {
        // The storage handle ends with this block, before the reply is written, so a slow reader
        // does not keep it.
        auto getting = pool->get();
        auto db = co_await std::move(getting);
        auto stored = or_none([&] { return db->get_post_with_visibility(request.post_id); });
        // Encrypted and circle posts are answered exactly as posts not held.
        if (stored && stored->second.is_public()) {
            auto intent = or_none([&] { return db->get_post_intent(request.post_id); });
            reply.found = true;
            reply.post = protocol::SyncPost{request.post_id, std::move(stored->first), std::move(stored->second),
                                            std::move(intent)};
        }
    }
    auto replying = reply_and_finish(*clock, kRequestReplyLimit, *call.stream.send, MessageType::PostFetchResponse, reply);
    co_await std::move(replying);
}

asio::awaitable<void> serve_blob_request(RequestCall call) {
    const auto request = protocol::decode_payload<protocol::BlobRequestPayload>(call.body.text());
    const std::string peer = types::id_to_hex(call.origin.peer);
    std::shared_ptr<blob::BlobStore> blobs;
    std::shared_ptr<storage::StoragePool> pool;
    types::NodeId our_id{};
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        clock = m->clock;
        blobs = m->blob_store;
        pool = m->storage;
        our_id = m->our_node_id;
    }
    // This stays the answer when there is no blob store, the blob is missing, or the budget is
    // spent.
    auto reply = protocol::BlobResponsePayload::not_found(request.cid);
    std::optional<crypto::Bytes> bytes;
    if (blobs) bytes = blobs->get(request.cid);  // a file that cannot be read fails the request
    if (bytes && !blobs->consume_delivery_budget(bytes->size())) {
        log()->debug("Delivery budget exhausted peer={} cid={}", peer, types::id_to_hex(request.cid));
        // Dropping the bytes skips the manifest and the holder record below as well.
        bytes.reset();
    }
    if (bytes) {
        {
            auto getting = pool->get();
            auto db = co_await std::move(getting);
            // Derived before the requester is recorded, so its count leaves it out.
            reply.manifest = served_manifest(*db, request.cid, our_id);
            const bool loopback = call.origin.conn && call.origin.conn.remote_address().address().is_loopback();
            register_downstream(*db, call.origin.peer, loopback, request, reply);
        }
        reply.found = true;
        reply.data_b64 = protocol::encode_blob_data(*bytes);
        // Frees the raw bytes before the write, so only the encoded copy is held while a slow peer
        // reads.
        bytes.reset();
    }
    auto replying = reply_and_finish(*clock, kBulkReplyLimit, *call.stream.send, MessageType::BlobResponse, reply);
    co_await std::move(replying);
    log()->debug("Handled blob request peer={} found={} cdn_reg={}", peer, reply.found, reply.cdn_registered);
}

}  // namespace nimbrel::handlers
