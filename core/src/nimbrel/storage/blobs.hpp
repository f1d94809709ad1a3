// What the node knows about the attachment blobs it holds (the bytes live in
// the blob store): one row per blob id with its post, size, times and pin, the
// facts the eviction cycle scores blobs by, where to fetch an author's blobs
// sideways, and whether a blob belongs to a public post.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage {

struct EvictionCandidate {
    types::BlobId cid{};
    types::PostId post_id{};
    types::NodeId author{};
    std::uint64_t size_bytes = 0;
    std::uint64_t created_at = 0;
    std::uint64_t last_accessed_at = 0;
    bool pinned = false;
    // Peers that confirmed a replica of the blob's post within the age asked for.
    std::uint32_t peer_copies = 0;
    // File holders of the blob, of any age.
    std::uint32_t downstream_count = 0;
    bool operator==(const EvictionCandidate&) const = default;
};

class BlobRecordStore {
public:
    explicit BlobRecordStore(Db& db) : db_(db) {}

    // A new row, unpinned, stored and last accessed now; a known blob id keeps
    // its first row whatever post or size is named.
    void record_blob(const types::BlobId& cid, const types::PostId& post_id, const types::NodeId& author,
                     std::uint64_t size_bytes, const std::string& mime_type, std::uint64_t created_at);
    void remove_blob(const types::BlobId& cid);
    void pin_blob(const types::BlobId& cid);
    void unpin_blob(const types::BlobId& cid);
    // Never fail: a database error reads as false.
    bool is_blob_pinned(const types::BlobId& cid);
    bool has_blob(const types::BlobId& cid);
    std::uint64_t count_blobs();
    std::uint64_t total_blob_bytes();
    void touch_blob_access(const types::BlobId& cid);

    // Every blob row, pinned ones included, in no defined order.
    std::vector<EvictionCandidate> get_eviction_candidates(std::uint64_t max_replica_age_ms);

    std::vector<types::BlobId> get_blobs_for_post(const types::PostId& post_id);
    // Removes every row of the post and returns the ids it removed (rows with a
    // malformed id are removed too but cannot be returned).
    std::vector<types::BlobId> delete_blobs_for_post(const types::PostId& post_id);
    std::optional<types::PostId> get_blob_post_id(const types::BlobId& cid);

    // The author of a public post listing the blob, with that attachment's MIME type.
    std::optional<std::pair<types::NodeId, std::string>> find_blob_in_post_attachments(const types::BlobId& cid);

    // Mesh peers and second-ring nodes holding replicas of the author's posts:
    // non-anchors first, then holders of this post, then the most recently
    // confirmed; at most 10.
    std::vector<types::NodeId> get_lateral_blob_sources(const types::NodeId& author, const types::PostId& post_id);

private:
    std::vector<types::BlobId> read_post_blob_ids(const types::PostId& post_id);
    Db& db_;
};

}  // namespace nimbrel::storage
