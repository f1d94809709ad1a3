/*
 * Works in three passes: collect stored posts that have attachments, keep the attachments whose
 * file is absent, then fetch these one after another. The database connection lives only inside
 * the first pass, so none is held here during the file checks and the network search. Errors of
 * single posts or blobs are passed over.
 */
#include "nimbrel/node/blob_prefetch.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/node/blob_fallback.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

struct PostAttachments {
    types::PostId post_id{};
    types::NodeId author{};
    std::vector<types::Attachment> attachments;
};

asio::awaitable<std::vector<PostAttachments>> posts_with_attachments(Node& node) {
    std::vector<PostAttachments> out;
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    std::vector<types::PostId> ids;
    try {
        ids = db->list_post_ids();
    } catch (const std::exception&) {
        ids.clear();
    }
    for (const auto& id : ids) {
        // Only posts with attachments count toward the limit, so many more ids may be read before
        // it is reached.
        if (out.size() >= kPrefetchPosts) break;
        try {
            auto post = db->get_post(id);
            if (post && !post->attachments.empty()) out.push_back({id, post->author, std::move(post->attachments)});
        } catch (const std::exception&) {
        }
    }
    co_return out;
}

}  // namespace

asio::awaitable<void> prefetch_blobs_from_peer(Node& node, types::NodeId peer) {
    auto scanning = posts_with_attachments(node);
    const auto posts = co_await std::move(scanning);

    std::vector<PostAttachments> missing;
    std::size_t total = 0;
    for (const auto& p : posts) {
        if (total >= kPrefetchMissing) break;
        PostAttachments lacking{p.post_id, p.author, {}};
        for (const auto& a : p.attachments) {
            if (!node.blob_store->has(a.cid)) lacking.attachments.push_back(a);
        }
        if (lacking.attachments.empty()) continue;
        // The limit is tested before a post, not within it: at 19 gathered, a post lacking 5
        // brings the total to 24 and the next post ends the loop.
        total += lacking.attachments.size();
        missing.push_back(std::move(lacking));
    }

    std::size_t fetched = 0;
    for (const auto& p : missing) {
        for (const auto& a : p.attachments) {
            if (fetched == kPrefetchFetches) break;
            try {
                auto fetching = fetch_blob_with_fallback(node, a.cid, p.post_id, p.author, a.mime_type, 0);
                // A search that finds nothing leaves the count alone, so only delivered blobs use
                // up the limit.
                if (co_await std::move(fetching)) ++fetched;
            } catch (const std::exception& e) {
                // Cancellation must leave the loop; swallowed here, the task would go on to the
                // next blob.
                if (runtime::is_cancellation(e)) throw;
                log()->debug("Blob prefetch failed cid={} error={}", types::id_to_hex(a.cid), e.what());
            }
        }
        if (fetched == kPrefetchFetches) break;
    }
    if (fetched > 0) log()->info("Prefetched blobs after sync fetched={} peer={}", fetched, types::id_to_hex(peer));
}

}  // namespace nimbrel::node
