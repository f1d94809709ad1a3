#include "nimbrel/web/blob.hpp"

#include <exception>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"
#include "nimbrel/web/path.hpp"
#include "nimbrel/web/writer.hpp"

namespace nimbrel::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

auto log() { return util::logger("web"); }

std::optional<std::pair<types::Post, types::PostVisibility>> post_of_blob(storage::Storage& db,
                                                                          const types::BlobId& blob_id) {
    try {
        const auto post_id = db.get_blob_post_id(blob_id);
        if (!post_id) return std::nullopt;
        return db.get_post_with_visibility(*post_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What the lookups found: the type, and the author when known.
struct BlobSource {
    std::string mime_type;
    std::optional<types::NodeId> author;
};

std::optional<BlobSource> look_up(storage::Storage& db, const types::BlobId& blob_id) {
    if (auto mime = find_public_blob_mime(db, blob_id)) {
        BlobSource out{std::move(*mime), std::nullopt};
        if (auto post = post_of_blob(db, blob_id)) out.author = post->first.author;
        return out;
    }
    if (auto listed = find_blob_in_posts(db, blob_id)) return BlobSource{std::move(listed->first), listed->second};
    return std::nullopt;
}

// Connect (outcome ignored), then fetch; nothing on any failure.
asio::awaitable<std::optional<crypto::Bytes>> from_author(WebCalls& calls, types::BlobId blob_id,
                                                          types::NodeId author) {
    try {
        auto connecting = calls.connect(author);
        co_await std::move(connecting);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
    try {
        auto fetching = calls.fetch_blob(blob_id, author);
        co_return co_await std::move(fetching);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        co_return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> find_public_blob_mime(storage::Storage& db, const types::BlobId& blob_id) {
    auto post = post_of_blob(db, blob_id);
    if (!post || !post->second.is_public()) return std::nullopt;
    for (auto& attachment : post->first.attachments) {
        if (attachment.cid == blob_id) return std::move(attachment.mime_type);
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, types::NodeId>> find_blob_in_posts(storage::Storage& db,
                                                                        const types::BlobId& blob_id) {
    try {
        auto found = db.find_blob_in_post_attachments(blob_id);
        if (!found) return std::nullopt;
        return std::pair<std::string, types::NodeId>(std::move(found->second), found->first);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

asio::awaitable<void> serve_blob(tcp::socket& socket, std::string_view rest, const WebContext& context) {
    const auto blob_id = read_blob_id(rest);
    if (!blob_id) co_return;
    std::optional<BlobSource> source;
    {
        auto getting = context.storage->get();
        auto db = co_await std::move(getting);
        source = look_up(*db, *blob_id);
    }
    if (!source) co_return;

    std::optional<crypto::Bytes> bytes;
    try {
        bytes = context.blob_store->get(*blob_id);
    } catch (const std::exception&) {
        bytes.reset();
    }
    if (!bytes && source->author) {
        log()->info("Web: fetching blob {} from author {}", types::id_to_hex(*blob_id),
                    types::id_to_hex(*source->author));
        auto fetching = from_author(*context.calls, *blob_id, *source->author);
        auto limited = runtime::timeout(*context.clock, kAuthorBlobLimit, std::move(fetching));
        auto outcome = co_await std::move(limited);
        if (outcome) bytes = std::move(*outcome);
    }
    if (bytes) {
        auto writing = write_http_response(socket, *context.clock, 200, source->mime_type,
                                           std::span<const std::uint8_t>(*bytes));
        co_await std::move(writing);
        co_return;
    }
    auto writing = write_http_response(socket, *context.clock, 404, "text/plain", std::string_view("Blob not found"));
    co_await std::move(writing);
}

}  // namespace nimbrel::web
