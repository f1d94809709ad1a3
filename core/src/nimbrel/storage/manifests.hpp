// The latest manifest known for each blob, kept as the JSON text its writer
// produced: the node's own posts store bare author manifests, manifests taken
// from peers are stored whole as CDN manifests. Readers of the text accept both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage {

// A stored manifest text read back in whichever of its two shapes it has.
struct StoredManifest {
    std::variant<types::AuthorManifest, types::CdnManifest> value;

    // The author's signed manifest, bare or inside the CDN manifest.
    const types::AuthorManifest& author_manifest() const;
    // The CDN manifest when the text was one.
    const types::CdnManifest* cdn() const { return std::get_if<types::CdnManifest>(&value); }
    bool operator==(const StoredManifest&) const = default;
};

// Reads the text as an author manifest first and as a CDN manifest when that
// fails; a text that is neither is no manifest.
std::optional<StoredManifest> read_stored_manifest(std::string_view text);

class ManifestStore {
public:
    explicit ManifestStore(Db& db) : db_(db) {}

    // Inserts the row, or replaces the text and time of a known blob; the
    // author of the first stored manifest stays. The time is the caller's.
    void store_cdn_manifest(const types::BlobId& cid, std::string_view manifest_json,
                            const types::NodeId& author, std::uint64_t updated_at);
    std::optional<std::string> get_cdn_manifest(const types::BlobId& cid);
    // Fails with "invalid cid in cdn_manifests" when a row's blob id is malformed.
    std::vector<std::pair<types::BlobId, std::string>> get_manifests_for_author_blobs(const types::NodeId& author);
    // Blobs whose manifest time is below the cutoff; malformed ids are skipped.
    std::vector<types::BlobId> get_stale_manifest_cids(std::uint64_t cutoff_ms);
    // Forgets the blob's manifest and every holder of the blob, together.
    void cleanup_cdn_for_blob(const types::BlobId& cid);

private:
    Db& db_;
};

}  // namespace nimbrel::storage
