// Stored manifests and the reader that takes either manifest shape.
#include "nimbrel/storage/manifests.hpp"

#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/convert.hpp"

namespace nimbrel::storage {

// Keeps one manifest text per blob and reads such a text back as a typed manifest.
// store_cdn_manifest saves the text without parsing it, so a malformed one shows up later, when
// read_stored_manifest returns nothing for it. author_manifest then hides which shape was read: it
// takes the manifest inside the CDN one, or else the bare one.
const types::AuthorManifest& StoredManifest::author_manifest() const {
    if (const auto* cdn_manifest = cdn()) return cdn_manifest->author_manifest;
    return std::get<types::AuthorManifest>(value);
}

std::optional<StoredManifest> read_stored_manifest(std::string_view text) {
    try {
        return StoredManifest{json::read<types::AuthorManifest>(text)};
    } catch (const Error&) {
    }
    try {
        // Reached when the first read threw an Error; an exception of an unrelated type leaves the
        // function.
        return StoredManifest{json::read<types::CdnManifest>(text)};
    } catch (const Error&) {
    }
    return std::nullopt;
}

void ManifestStore::store_cdn_manifest(const types::BlobId& cid, std::string_view manifest_json,
                                       const types::NodeId& author, std::uint64_t updated_at) {
    // The times are not compared, so a call with an older updated_at still replaces the text.
    db_.prepare(
           "INSERT INTO cdn_manifests (cid, manifest_json, author, updated_at) VALUES (?1, ?2, ?3, ?4) "
           "ON CONFLICT(cid) DO UPDATE SET manifest_json = ?2, updated_at = ?4")
        .bind_all(cid, manifest_json, author, updated_at)
        .exec();
}

std::optional<std::string> ManifestStore::get_cdn_manifest(const types::BlobId& cid) {
    auto st = db_.prepare("SELECT manifest_json FROM cdn_manifests WHERE cid = ?1");
    st.bind(1, cid);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

std::vector<std::pair<types::BlobId, std::string>> ManifestStore::get_manifests_for_author_blobs(
    const types::NodeId& author) {
    auto st = db_.prepare("SELECT cid, manifest_json FROM cdn_manifests WHERE author = ?1");
    st.bind(1, author);
    std::vector<std::pair<types::BlobId, std::string>> out;
    while (st.step()) {
        auto cid = blob_to_id32(st.blob_view(0));
        if (!cid) throw Error("invalid cid in cdn_manifests");
        out.emplace_back(*cid, st.text(1));
    }
    return out;
}

std::vector<types::BlobId> ManifestStore::get_stale_manifest_cids(std::uint64_t cutoff_ms) {
    // The bound is strict: with a cutoff of 500, a manifest at 499 is listed and one at 500 is
    // not.
    auto st = db_.prepare("SELECT cid FROM cdn_manifests WHERE updated_at < ?1");
    st.bind(1, cutoff_ms);
    std::vector<types::BlobId> out;
    while (st.step()) {
        if (auto cid = blob_to_id32(st.blob_view(0))) out.push_back(*cid);
    }
    return out;
}

void ManifestStore::cleanup_cdn_for_blob(const types::BlobId& cid) {
    // Holder rows carry the blob id as file_id; the transaction keeps a failure from removing the
    // manifest and leaving the holders.
    db_.transaction([&] {
        db_.prepare("DELETE FROM cdn_manifests WHERE cid = ?1").bind(1, cid).exec();
        db_.prepare("DELETE FROM file_holders WHERE file_id = ?1").bind(1, cid).exec();
    });
}

}  // namespace nimbrel::storage
