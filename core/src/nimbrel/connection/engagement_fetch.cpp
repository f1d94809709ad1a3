// The due posts, one header request each, and the per-batch write.
#include "nimbrel/connection/engagement_fetch.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/connection/pull_client.hpp"
#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/header.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("connection"); }

struct CheckItem {
    types::PostId post_id{};
    std::uint64_t current_updated_at = 0;
};

struct FetchedHeader {
    types::BlobHeader header;
    std::string json;  // as received, which is what the node stores and serves on
};

// One answered request; the header only when it passed its checks.
struct ItemResult {
    types::PostId post_id{};
    std::optional<FetchedHeader> header;
};

asio::awaitable<std::vector<CheckItem>> due_items(storage::StoragePool& pool) {
    auto getting = pool.get();
    auto db = co_await std::move(getting);
    std::vector<CheckItem> items;
    for (const auto& id : db->get_posts_due_for_engagement_check()) {
        std::uint64_t current = 0;
        try {
            if (auto stored = db->get_blob_header(id)) current = stored->second;
        } catch (const std::exception& e) {
            log()->trace("Read failed error={}", e.what());
        }
        items.push_back({id, current});
    }
    co_return items;
}

asio::awaitable<protocol::BlobHeaderResponsePayload> request_header(transport::Connection conn, CheckItem item) {
    auto requesting = open_request(std::move(conn), protocol::MessageType::BlobHeaderRequest,
                                   protocol::BlobHeaderRequestPayload{item.post_id, item.current_updated_at});
    auto stream = co_await std::move(requesting);
    auto typing = protocol::read_reply_type(*stream.recv, protocol::reply_checks::kBlobHeader);
    co_await std::move(typing);
    auto reading = protocol::read_payload<protocol::BlobHeaderResponsePayload>(*stream.recv, kReplyBodyMax);
    co_return co_await std::move(reading);
}

// The header of a reply, when it decodes, belongs to the post asked for and
// every reaction and comment in it is of that post and signed by its maker.
std::optional<FetchedHeader> checked_header(const types::PostId& asked,
                                            const protocol::BlobHeaderResponsePayload& reply) {
    if (!reply.updated || !reply.header_json) return std::nullopt;
    types::BlobHeader header;
    try {
        header = json::read<types::BlobHeader>(*reply.header_json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (header.post_id != asked) return std::nullopt;
    for (const auto& r : header.reactions) {
        if (r.post_id != asked ||
            !crypto::verify_reaction_signature(r.reactor, r.post_id, r.emoji, r.timestamp_ms, r.signature)) {
            return std::nullopt;
        }
    }
    for (const auto& c : header.comments) {
        if (c.post_id != asked || !crypto::verify_comment_signature(c.author, c.post_id, c.content, c.timestamp_ms,
                                                                    c.signature, c.ref_post_id)) {
            return std::nullopt;
        }
    }
    return FetchedHeader{std::move(header), *reply.header_json};
}

template <class F>
void dropping_errors(F&& write) {
    try {
        write();
    } catch (const std::exception& e) {
        log()->trace("Write failed error={}", e.what());
    }
}

// Stores one fetched header when the post is still held, the header names
// its author and is newer than what is held now (a push may have brought a
// newer one meanwhile). True when stored.
bool store_header(storage::Storage& db, const types::PostId& post_id, const FetchedHeader& fetched,
                  const NodeId& serving_peer, std::uint64_t now) {
    const auto& header = fetched.header;
    auto post = db.get_post(post_id);
    if (!post || post->author != header.author) return false;
    if (auto held = db.get_blob_header(post_id); held && held->second >= header.updated_at) return false;
    db.store_blob_header(post_id, post->author, fetched.json, header.updated_at);
    for (const auto& r : header.reactions) dropping_errors([&] { db.store_reaction(r); });
    for (const auto& c : header.comments) dropping_errors([&] { db.store_comment(c); });
    // The rules for a post's comments are its author's alone to set: served
    // by the author, or by the followed node it is the recorded persona of.
    const bool from_author = serving_peer == post->author || [&] {
        try {
            return storage::get_followed_persona(db.db(), serving_peer) == post->author;
        } catch (const std::exception&) {
            return false;
        }
    }();
    if (from_author) dropping_errors([&] { db.set_comment_policy(post_id, header.policy); });
    dropping_errors([&] { db.update_post_last_engagement(post_id, now); });
    return true;
}

asio::awaitable<std::uint64_t> write_batch(storage::StoragePool& pool, const std::vector<ItemResult>& results,
                                           const NodeId& serving_peer, std::uint64_t now) {
    auto getting = pool.get();
    auto db = co_await std::move(getting);
    std::uint64_t stored = 0;
    for (const auto& result : results) {
        dropping_errors([&] { db->update_post_last_check(result.post_id, now); });
        if (!result.header) continue;
        try {
            // From the read of the held header to the last row written: a
            // push applied meanwhile on another connection is never lost.
            const bool written = db->transaction(
                [&] { return store_header(*db, result.post_id, *result.header, serving_peer, now); });
            if (written) ++stored;
        } catch (const std::exception& e) {
            log()->trace("Write failed error={}", e.what());
        }
    }
    co_return stored;
}

}  // namespace

asio::awaitable<std::uint64_t> fetch_engagement_unlocked(transport::Connection conn,
                                                         std::shared_ptr<storage::StoragePool> storage, NodeId peer,
                                                         std::shared_ptr<runtime::Clock> clock) {
    auto listing = due_items(*storage);
    auto items = co_await std::move(listing);
    const std::uint64_t now = now_ms(*clock);
    const NodeId serving_peer = conn.remote_node_id();
    std::uint64_t fetched = 0;
    for (std::size_t start = 0; start < items.size(); start += kEngagementBatch) {
        const std::size_t end = std::min(items.size(), start + kEngagementBatch);
        std::vector<ItemResult> results;
        for (std::size_t i = start; i < end; ++i) {
            const auto& item = items[i];
            try {
                auto asking = runtime::with_timeout(*clock, kHeaderItemLimit, request_header(conn, item),
                                                    "engagement header request timed out (10s)");
                auto reply = co_await std::move(asking);
                results.push_back({item.post_id, checked_header(item.post_id, reply)});
            } catch (const std::exception& e) {
                if (runtime::is_cancellation(e)) throw;
                log()->trace("Failed to fetch engagement header post_id={} peer={} error={}",
                             types::id_to_hex(item.post_id), types::id_to_hex(peer), e.what());
            }
        }
        if (results.empty()) continue;
        auto writing = write_batch(*storage, results, serving_peer, now);
        fetched += co_await std::move(writing);
    }
    co_return fetched;
}

asio::awaitable<std::uint64_t> fetch_engagement_from_peer(const ManagerHandle& manager, const NodeId& peer) {
    auto looking = mesh_exchange(manager, peer);
    auto target = co_await std::move(looking);
    auto fetching = fetch_engagement_unlocked(std::move(target.conn), std::move(target.storage), peer,
                                              std::move(target.clock));
    co_return co_await std::move(fetching);
}

}  // namespace nimbrel::connection
