/*
 * Turns hexadecimal ids into binary ones and finds the bytes of a blob, from the local store first
 * and from other nodes if need be. Without a post id there is a single local read. With one, the
 * blob is read through the post, and on a miss the stored post supplies the author, type and time
 * for a fetch, after which the same read is repeated.
 */
#include "commands/posts/blob_resolve.hpp"

#include <algorithm>
#include <utility>

#include "nimbrel/node/blob_fallback.hpp"
#include "nimbrel/node/blob_read.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/post_blobs.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::desktop::commands::posts {

namespace asio = boost::asio;

namespace {

constexpr const char* kNotFound = "blob not found";

// Wrong length gives an empty result, so each caller can word its own error; text the decoder
// refuses throws from here. 62 digits decode to 31 bytes and give nothing.
std::optional<types::Id32> id_of(std::string_view hex) {
    const auto bytes = util::hex_decode_or_fail(hex);
    if (bytes.size() != 32) return std::nullopt;
    types::Id32 id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

}  // namespace

types::BlobId parse_cid(const std::string& cid_hex) {
    auto id = id_of(cid_hex);
    if (!id) throw Error("CID must be 32 bytes");
    return *id;
}

asio::awaitable<crypto::Bytes> resolve_blob_data(node::Node& node, types::BlobId cid,
                                                 std::optional<std::string> post_id_hex) {
    if (!post_id_hex) {
        auto reading = node::get_blob(node, cid);
        auto bytes = co_await std::move(reading);
        if (!bytes) throw Error(kNotFound);
        co_return std::move(*bytes);
    }
    const auto parsed = id_of(*post_id_hex);
    if (!parsed) throw Error("bad post_id");
    const types::PostId post_id = *parsed;

    {
        auto opening = node::get_blob_for_post(node, cid, post_id);
        auto bytes = co_await std::move(opening);
        if (bytes) co_return std::move(*bytes);
    }
    std::optional<types::Post> post;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // The borrowed connection goes out of scope with this block, before the fetch, so it is
        // not held while other nodes are being asked.
        post = db->get_post(post_id);
    }
    if (!post) throw Error(kNotFound);
    // Used when the post does not list this cid among its attachments; the fetch is still tried.
    std::string mime = "application/octet-stream";
    const auto& atts = post->attachments;
    if (auto it = std::find_if(atts.begin(), atts.end(), [&](const types::Attachment& a) { return a.cid == cid; });
        it != atts.end()) {
        mime = it->mime_type;
    }
    {
        auto fetching = node::fetch_blob_with_fallback(node, cid, post_id, post->author, mime, post->timestamp_ms);
        auto fetched = co_await std::move(fetching);
        // Only the presence of a result is tested; the bytes answered come from the second read
        // below.
        if (!fetched) throw Error(kNotFound);
    }
    // Read back through the post, so that the fetched copy is opened for it.
    auto opening = node::get_blob_for_post(node, cid, post_id);
    auto bytes = co_await std::move(opening);
    if (!bytes) throw Error(kNotFound);
    co_return std::move(*bytes);
}

}  // namespace nimbrel::desktop::commands::posts
