/*
 * Re-creates an archive's public posts under the running node's id. The read phase, on the
 * blocking pool, filters the entries and stages their blobs; the store phase then takes the posts
 * one at a time through a duplicate lookup, blob placement and one transaction. Since the author
 * is replaced, the id is computed here from the new post rather than taken from the archive.
 */
#include "nimbrel/import/public_posts.hpp"

#include <fmt/format.h>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/import/staging.hpp"
#include "nimbrel/import/summary.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/header.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::imports {
namespace {

auto log() { return util::logger("import"); }

ParsedImport read_public_posts(const std::filesystem::path& archive, const blob::BlobStore& store,
                               const types::NodeId& node_id) {
    ZipReader zip(archive);
    ParsedImport out;
    for (const auto& e : read_post_list(zip)) {
        auto visibility = decode_visibility(e.visibility_json);
        // Decided before staging, so no blobs are staged for a post that is left out.
        if (!visibility.is_public()) {
            ++out.skipped;
            continue;
        }
        ParsedPost p;
        p.post.author = node_id;
        p.post.content = e.content;
        p.post.attachments = decode_attachments(e.attachments_json);
        p.post.timestamp_ms = e.timestamp_ms;
        p.visibility = visibility;
        p.blobs = stage_blobs(zip, store, p.post.attachments);
        out.posts.push_back(std::move(p));
    }
    return out;
}

}  // namespace

boost::asio::awaitable<std::string> import_public_posts(std::filesystem::path archive,
                                                        std::shared_ptr<storage::StoragePool> storage,
                                                        std::shared_ptr<blob::BlobStore> blobs,
                                                        types::NodeId node_id, runtime::BlockingPool& pool) {
    const blob::BlobStore& store = *blobs;
    // Each awaited call is made first: a temporary in the full expression of a
    // co_await may be destroyed twice by GCC 12.
    auto reading = pool.run([&archive, &store, node_id] { return read_public_posts(archive, store, node_id); });
    ParsedImport parsed = co_await std::move(reading);

    log()->info("Import phase 2: storing to DB post_count={} skipped={}", parsed.posts.size(), parsed.skipped);
    std::uint64_t imported = 0;
    std::uint64_t blob_count = 0;
    {
        auto getting = storage->get();
        auto db = co_await std::move(getting);
        try {
            // The running identity follows its own id, ahead of the posts; a failure here does not
            // stop the import.
            db->add_follow(node_id);
        } catch (...) {
        }
    }
    // One time for the whole run, used for the headers only; posts keep the archive's timestamp.
    const std::uint64_t now = now_ms();

    for (auto& p : parsed.posts) {
        // The id comes from the post alone, with the archive's timestamp and the running author,
        // so importing the same archive again gives the same ids and the lookup below finds them.
        const types::PostId id = content::compute_post_id(p.post);
        const std::string id_hex = types::id_to_hex(id);
        {
            auto getting = storage->get();
            auto db = co_await std::move(getting);
            bool found = false;
            try {
                found = db->get_post(id).has_value();
            } catch (...) {
            }
            if (found) {
                log()->debug("Import: skipping duplicate post post={}", id_hex);
                // Not added to skipped, which counts only non-public entries: of 5 entries with 2
                // non-public and 1 already held, the result is 2 imported and 2 skipped.
                continue;
            }
        }
        auto placing = place_blobs(p.blobs, pool);
        co_await std::move(placing);

        std::string header_text;
        try {
            header_text = json::write(types::new_blob_header(id, node_id, now));
        } catch (...) {
        }
        auto getting = storage->get();
        auto db = co_await std::move(getting);
        // The lookup above is only a shortcut that saves placing files. Its handle is gone by now
        // and the store may have changed, so the store call in here has the last word.
        const bool stored = db->transaction([&] {
            if (!db->store_post_with_intent(id, p.post, types::PostVisibility{}, types::VisibilityIntent{}))
                return false;
            for (const auto& b : p.blobs) {
                db->record_blob(b.attachment.cid, id, node_id, b.file.size(), b.attachment.mime_type,
                                p.post.timestamp_ms);
                try {
                    db->pin_blob(b.attachment.cid);
                } catch (...) {
                }
            }
            try {
                db->store_blob_header(id, node_id, header_text, now);
            } catch (...) {
            }
            return true;
        });
        if (!stored) {
            // Stored meanwhile by another import, or deleted by its author.
            log()->debug("Import: skipping duplicate post post={}", id_hex);
            continue;
        }
        blob_count += p.blobs.size();
        ++imported;
        log()->debug("Import: stored post imported={} post={}", imported, id_hex);
    }

    log()->info("Public post import complete imported={} skipped={} blobs={}", imported, parsed.skipped, blob_count);
    co_return fmt::format("Imported {} posts ({} skipped), {} blobs", imported, parsed.skipped, blob_count);
}

}  // namespace nimbrel::imports
