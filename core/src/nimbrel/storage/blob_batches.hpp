// Batch forms of the per-blob deletes that eviction makes: the same deletes
// for a few hundred blobs in a few statements, ids bound in IN lists. Each
// call fails as a whole, changing nothing, so a caller can redo a failed
// batch blob by blob and give each blob the outcome it has alone.
#pragma once

#include <span>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::storage {

// cleanup_cdn_for_blob for every blob named: their manifests and holders.
void cleanup_cdn_for_blobs(Db& db, std::span<const types::BlobId> cids);
// remove_blob for every blob named: their rows.
void remove_blobs(Db& db, std::span<const types::BlobId> cids);

}  // namespace nimbrel::storage
