#include "nimbrel/import/merge.hpp"

#include <fmt/format.h>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/import/staging.hpp"
#include "nimbrel/import/summary.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/header.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::imports {
namespace {

auto log() { return util::logger("import"); }

bool lists(const std::vector<types::WrappedKey>& recipients, const types::NodeId& id) {
    for (const auto& r : recipients)
        if (r.recipient == id) return true;
    return false;
}

// The blob of an encrypted post: decrypted and filed under the hash of its
// clear bytes (the attachment rewritten to match), else kept as read.
std::optional<StagedBlob> stage_encrypted_blob(const ZipReader& zip, const blob::BlobStore& store,
                                               types::Attachment& a, const crypto::Seed& key,
                                               const types::NodeId& source,
                                               const std::vector<types::WrappedKey>& recipients) {
    const auto index = zip.find(exports::blob_member_name(a.cid));
    if (!index) return std::nullopt;
    crypto::Bytes bytes = zip.read(*index);
    std::optional<crypto::Bytes> clear;
    if (auto cek = crypto::unwrap_cek_for_recipient(key, source, source, recipients)) {
        try {
            clear = crypto::decrypt_bytes_with_cek(bytes, *cek);
        } catch (...) {
        }
        crypto::wipe(*cek);
    }
    if (clear) {
        a.cid = crypto::blake3_hash(*clear);
        a.size_bytes = clear->size();
        bytes = std::move(*clear);
    }
    blob::VerifiedBlobWriter file(store, a.cid);
    file.write(bytes);
    if (!file.seal()) return std::nullopt;
    return StagedBlob{a, std::move(file)};
}

ParsedImport read_mergeable(const std::filesystem::path& archive, const blob::BlobStore& store,
                            const crypto::Seed& key, const types::NodeId& source, const types::NodeId& author) {
    ZipReader zip(archive);
    ParsedImport out;
    for (const auto& e : read_post_list(zip)) {
        auto visibility = decode_visibility(e.visibility_json);
        ParsedPost p;
        p.post.author = author;
        p.post.attachments = decode_attachments(e.attachments_json);
        p.post.timestamp_ms = e.timestamp_ms;
        if (std::holds_alternative<types::PostVisibility::GroupEncrypted>(visibility.value)) {
            log()->debug("Group-encrypted post \u2014 skipping (group merge not yet supported) post={}", e.id);
            ++out.skipped;
            continue;
        }
        if (auto* enc = std::get_if<types::PostVisibility::Encrypted>(&visibility.value)) {
            if (!lists(enc->recipients, source)) {
                log()->debug("Not a recipient of this post \u2014 skipping post={}", e.id);
                ++out.skipped;
                continue;
            }
            std::optional<std::string> text;
            std::string error = "no content key for this recipient";
            try {
                text = crypto::decrypt_post(e.content, key, source, source, enc->recipients);
            } catch (const std::exception& ex) {
                error = ex.what();
            }
            if (!text) {
                log()->warn("Failed to decrypt post \u2014 skipping post={} error={}", e.id, error);
                ++out.skipped;
                continue;
            }
            p.post.content = std::move(*text);
            for (auto& a : p.post.attachments)
                if (auto b = stage_encrypted_blob(zip, store, a, key, source, enc->recipients))
                    p.blobs.push_back(std::move(*b));
        } else {
            p.post.content = e.content;
            p.blobs = stage_blobs(zip, store, p.post.attachments);
        }
        out.posts.push_back(std::move(p));
    }
    return out;
}

}  // namespace

boost::asio::awaitable<std::string> merge_with_key(std::filesystem::path archive, std::string key_hex,
                                                   types::NodeId author,
                                                   std::shared_ptr<storage::StoragePool> storage,
                                                   std::shared_ptr<blob::BlobStore> blobs,
                                                   runtime::BlockingPool& pool) {
    crypto::Seed key{};
    crypto::Wiped wipe_key(key);
    {
        std::vector<std::uint8_t> decoded = util::hex_decode_or_fail(key_hex);
        crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(key_hex.data()), key_hex.size()));
        if (decoded.size() != 32) {
            crypto::wipe(decoded);
            throw Error("key must be 32 bytes (64 hex chars)");
        }
        std::copy(decoded.begin(), decoded.end(), key.begin());
        crypto::wipe(decoded);
    }
    const types::NodeId source = crypto::public_key_from_seed(key);

    const blob::BlobStore& store = *blobs;
    // Each awaited call is made first: a temporary in the full expression of a
    // co_await may be destroyed twice by GCC 12.
    auto reading =
        pool.run([&archive, &store, &key, source, author] { return read_mergeable(archive, store, key, source, author); });
    ParsedImport parsed = co_await std::move(reading);

    std::uint64_t imported = 0, blob_count = 0;
    for (auto& p : parsed.posts) {
        const types::PostId id = content::compute_post_id(p.post);
        {
            auto getting = storage->get();
            auto db = co_await std::move(getting);
            bool found = false;
            try {
                found = db->get_post(id).has_value();
            } catch (...) {
            }
            if (found) continue;
        }
        auto placing = place_blobs(p.blobs, pool);
        co_await std::move(placing);
        const std::uint64_t now = now_ms();
        types::BlobHeader header = types::new_blob_header(id, author, now);
        header.prior_author = source;
        std::string header_text;
        try {
            header_text = json::write(header);
        } catch (...) {
        }
        auto getting = storage->get();
        auto db = co_await std::move(getting);
        std::uint64_t new_rows = 0;
        const bool stored = db->transaction([&] {
            if (!db->store_post_with_visibility(id, p.post, types::PostVisibility{})) return false;
            try {
                db->store_blob_header(id, author, header_text, now);
            } catch (...) {
            }
            for (const auto& b : p.blobs) {
                // A blob that was held already is neither recorded nor counted.
                if (db->has_blob(b.attachment.cid)) continue;
                db->record_blob(b.attachment.cid, id, author, b.file.size(), b.attachment.mime_type,
                                p.post.timestamp_ms);
                ++new_rows;
            }
            return true;
        });
        if (!stored) continue;
        ++imported;
        blob_count += new_rows;
    }

    const std::string source_hex = types::id_to_hex(source);
    log()->info("Merge with key complete imported={} skipped={} blobs={} original={}", imported, parsed.skipped,
                blob_count, source_hex);
    co_return fmt::format("Merged {} posts from {} ({} skipped), {} blobs", imported, source_hex.substr(0, 12),
                          parsed.skipped, blob_count);
}

}  // namespace nimbrel::imports
