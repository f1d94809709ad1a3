// Blob rows, eviction facts, lateral sources and the public-post lookup.
#include "nimbrel/storage/blobs.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/convert.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/read_snapshot.hpp"

namespace nimbrel::storage {

namespace {

std::optional<types::Id32> read_id(const Stmt& st, int col) {
    if (st.type(col) != SQLITE_BLOB) return std::nullopt;
    return blob_to_id32(st.blob_view(col));
}

// The hot loops below read their columns through the C API of the cached
// statement; a value of another type or length goes to the strict readers,
// so each column keeps their outcome (and their messages).
bool raw_id32(sqlite3_stmt* raw, int col, types::Id32& id) {
    if (!raw || sqlite3_column_type(raw, col) != SQLITE_BLOB || sqlite3_column_bytes(raw, col) != 32) return false;
    std::memcpy(id.data(), sqlite3_column_blob(raw, col), id.size());
    return true;
}

// A 32-byte id, else nothing for a blob of another length; a value that is
// not a blob fails as `blob_view` does.
std::optional<types::Id32> column_id(const Stmt& st, sqlite3_stmt* raw, int col) {
    types::Id32 id;
    if (raw_id32(raw, col, id)) return id;
    return blob_to_id32(st.blob_view(col));
}

std::uint64_t column_u64(const Stmt& st, sqlite3_stmt* raw, int col) {
    if (raw && sqlite3_column_type(raw, col) == SQLITE_INTEGER)
        return static_cast<std::uint64_t>(sqlite3_column_int64(raw, col));
    return st.u64(col);
}

// The first 8 bytes of the id as the attachment JSON writes them, between the
// opening bracket of the id array and the comma after the eighth number, so
// that a number is never matched by its tail ("21" for "1").
std::string attachment_prefix_pattern(const types::BlobId& cid) {
    std::string pattern = "%[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i) pattern += ',';
        pattern += std::to_string(cid[i]);
    }
    pattern += ",%";
    return pattern;
}

// The ids of a one-column query counted: one (id, count) per distinct id,
// sorted. Values that are not 32-byte blobs are left out: a blob column never
// equals them in SQL either. Counting here rather than with GROUP BY spares
// SQLite walking an index and looking up each row it names.
using IdCounts = std::vector<std::pair<types::Id32, std::uint32_t>>;

IdCounts count_ids(Stmt& st) {
    std::vector<types::Id32> ids;
    sqlite3_stmt* raw = st.handle();
    while (st.step()) {
        types::Id32 id;
        if (raw_id32(raw, 0, id)) {
            ids.push_back(id);
        } else if (auto other = read_id(st, 0)) {
            ids.push_back(*other);
        }
    }
    std::sort(ids.begin(), ids.end());
    IdCounts out;
    for (const auto& id : ids) {
        if (out.empty() || out.back().first != id) {
            out.emplace_back(id, 1);
        } else if (out.back().second < std::numeric_limits<std::uint32_t>::max()) {
            ++out.back().second;
        }
    }
    return out;
}

std::uint32_t lookup_count(const IdCounts& counts, const types::Id32& id) {
    auto it = std::lower_bound(counts.begin(), counts.end(), id,
                               [](const auto& entry, const types::Id32& key) { return entry.first < key; });
    return it != counts.end() && it->first == id ? it->second : 0;
}

}  // namespace

void BlobRecordStore::record_blob(const types::BlobId& cid, const types::PostId& post_id,
                                  const types::NodeId& author, std::uint64_t size_bytes,
                                  const std::string& mime_type, std::uint64_t created_at) {
    const std::uint64_t now = db_.now_ms();
    db_.prepare(
           "INSERT OR IGNORE INTO blobs (cid, post_id, author, size_bytes, mime_type, created_at, stored_at, "
           "last_accessed_at, pinned) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, 0)")
        .bind_all(cid, post_id, author, size_bytes, mime_type, created_at, now)
        .exec();
}

void BlobRecordStore::remove_blob(const types::BlobId& cid) {
    db_.prepare("DELETE FROM blobs WHERE cid = ?1").bind(1, cid).exec();
}

void BlobRecordStore::pin_blob(const types::BlobId& cid) {
    db_.prepare("UPDATE blobs SET pinned = 1 WHERE cid = ?1").bind(1, cid).exec();
}

void BlobRecordStore::unpin_blob(const types::BlobId& cid) {
    db_.prepare("UPDATE blobs SET pinned = 0 WHERE cid = ?1").bind(1, cid).exec();
}

bool BlobRecordStore::is_blob_pinned(const types::BlobId& cid) {
    try {
        auto st = db_.prepare("SELECT pinned FROM blobs WHERE cid = ?1");
        st.bind(1, cid);
        return st.step() && st.int64(0) != 0;
    } catch (const Error&) {
        return false;
    }
}

bool BlobRecordStore::has_blob(const types::BlobId& cid) {
    try {
        auto st = db_.prepare("SELECT 1 FROM blobs WHERE cid = ?1");
        st.bind(1, cid);
        return st.step();
    } catch (const Error&) {
        return false;
    }
}

std::uint64_t BlobRecordStore::count_blobs() {
    auto st = db_.prepare("SELECT COUNT(*) FROM blobs");
    st.step();
    return st.u64(0);
}

std::uint64_t BlobRecordStore::total_blob_bytes() {
    auto st = db_.prepare("SELECT COALESCE(SUM(size_bytes), 0) FROM blobs");
    st.step();
    return st.u64(0);
}

void BlobRecordStore::touch_blob_access(const types::BlobId& cid) {
    db_.prepare("UPDATE blobs SET last_accessed_at = ?1 WHERE cid = ?2").bind_all(db_.now_ms(), cid).exec();
}

std::vector<EvictionCandidate> BlobRecordStore::get_eviction_candidates(std::uint64_t max_replica_age_ms) {
    // Three plain scans joined here rather than one query joining the two
    // grouped counts: SQLite would materialise both and build a temporary
    // index on each for every pass, several times the cost of reading the
    // blob rows. One read transaction keeps the three scans one snapshot.
    ReadSnapshot snapshot(db_);
    auto replicas = db_.prepare("SELECT post_id FROM post_replicas WHERE last_confirmed_ms >= ?1");
    replicas.bind(1, net::cutoff_ms(db_.now_ms(), max_replica_age_ms));
    const auto copies = count_ids(replicas);
    auto holder_rows = db_.prepare("SELECT file_id FROM file_holders");
    const auto holders = count_ids(holder_rows);
    auto st = db_.prepare(
        "SELECT cid, post_id, author, size_bytes, created_at, last_accessed_at, pinned FROM blobs");
    sqlite3_stmt* raw = st.handle();
    std::vector<EvictionCandidate> out;
    while (st.step()) {
        auto cid = column_id(st, raw, 0);
        auto post_id = column_id(st, raw, 1);
        auto author = column_id(st, raw, 2);
        EvictionCandidate c;
        c.size_bytes = column_u64(st, raw, 3);
        c.created_at = column_u64(st, raw, 4);
        c.last_accessed_at = column_u64(st, raw, 5);
        c.pinned = column_u64(st, raw, 6) != 0;
        if (!cid || !post_id || !author) continue;
        c.peer_copies = lookup_count(copies, *post_id);
        c.downstream_count = lookup_count(holders, *cid);
        c.cid = *cid;
        c.post_id = *post_id;
        c.author = *author;
        out.push_back(c);
    }
    snapshot.end();
    return out;
}

std::vector<types::BlobId> BlobRecordStore::read_post_blob_ids(const types::PostId& post_id) {
    std::vector<types::BlobId> out;
    auto st = db_.prepare("SELECT cid FROM blobs WHERE post_id = ?1");
    st.bind(1, post_id);
    while (st.step()) {
        if (auto cid = read_id(st, 0)) out.push_back(*cid);
    }
    return out;
}

std::vector<types::BlobId> BlobRecordStore::get_blobs_for_post(const types::PostId& post_id) {
    return read_post_blob_ids(post_id);
}

namespace {

// A stored post other than `except` that lists the blob, with its author.
std::optional<std::pair<types::PostId, types::NodeId>> find_other_post_listing(Db& db, const types::BlobId& cid,
                                                                               const types::PostId& except) {
    // No row limit: posts whose ids merely share the prefix must not hide the
    // one that really lists the blob.
    auto st = db.prepare("SELECT id, author, attachments FROM posts WHERE attachments LIKE ?1 AND id <> ?2");
    st.bind_all(attachment_prefix_pattern(cid), except);
    while (st.step()) {
        const auto id = blob_to_id32(st.blob_view(0));
        const auto author = blob_to_id32(st.blob_view(1));
        if (!id || !author) continue;
        std::vector<types::Attachment> attachments;
        try {
            attachments = json::read<std::vector<types::Attachment>>(st.text(2));
        } catch (const Error&) {
            continue;
        }
        for (const auto& attachment : attachments) {
            if (attachment.cid == cid) return std::make_pair(*id, *author);
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<types::BlobId> BlobRecordStore::delete_blobs_for_post(const types::PostId& post_id) {
    // Read and delete in one transaction: a row another connection records in
    // between would otherwise be deleted without its id reaching the caller,
    // leaving its file behind with nothing pointing at it.
    return db_.transaction([&] {
        std::vector<types::BlobId> removed;
        for (const auto& cid : read_post_blob_ids(post_id)) {
            // A blob that another stored post also lists stays, its row now
            // that post's: whoever deletes one post never takes another's file.
            if (auto other = find_other_post_listing(db_, cid, post_id)) {
                db_.prepare("UPDATE blobs SET post_id = ?1, author = ?2 WHERE cid = ?3")
                    .bind_all(other->first, other->second, cid)
                    .exec();
                continue;
            }
            removed.push_back(cid);
        }
        for (const auto& cid : removed) remove_blob(cid);
        // Rows whose id cannot be read name no file; they go with the post.
        db_.prepare("DELETE FROM blobs WHERE post_id = ?1 AND (typeof(cid) <> 'blob' OR length(cid) <> 32)")
            .bind(1, post_id)
            .exec();
        return removed;
    });
}

std::optional<types::PostId> BlobRecordStore::get_blob_post_id(const types::BlobId& cid) {
    auto st = db_.prepare("SELECT post_id FROM blobs WHERE cid = ?1");
    st.bind(1, cid);
    if (!st.step()) return std::nullopt;
    auto id = read_id(st, 0);
    if (!id) throw Error("invalid post_id in blobs");
    return *id;
}

std::optional<std::pair<types::NodeId, std::string>> BlobRecordStore::find_blob_in_post_attachments(
    const types::BlobId& cid) {
    auto st = db_.prepare("SELECT author, attachments, visibility FROM posts WHERE attachments LIKE ?1 LIMIT 10");
    st.bind(1, attachment_prefix_pattern(cid));
    while (st.step()) {
        const auto author = blob_to_id32(st.blob_view(0));
        const std::string attachments_json = st.text(1);
        const std::string visibility_json = st.text(2);
        types::PostVisibility visibility;
        std::vector<types::Attachment> attachments;
        try {
            visibility = json::read<types::PostVisibility>(visibility_json);
            if (!visibility.is_public()) continue;
            attachments = json::read<std::vector<types::Attachment>>(attachments_json);
        } catch (const Error&) {
            continue;
        }
        if (!author) continue;
        for (const auto& attachment : attachments) {
            if (attachment.cid == cid) return std::make_pair(*author, attachment.mime_type);
        }
    }
    return std::nullopt;
}

std::vector<types::NodeId> BlobRecordStore::get_lateral_blob_sources(const types::NodeId& author,
                                                                     const types::PostId& post_id) {
    // One row per holder, ranked by its best replica: a replica of this post
    // outranks one of another post, then the latest confirmation of that kind.
    auto st = db_.prepare(
        "SELECT r.node_id, "
        "COALESCE(MAX(pe.is_anchor), 0) AS anchor, "
        "MAX(r.post_id = ?2) AS holds_post, "
        "COALESCE(MAX(CASE WHEN r.post_id = ?2 THEN r.last_confirmed_ms END), MAX(r.last_confirmed_ms)) "
        "AS confirmed "
        "FROM post_replicas r "
        "JOIN posts p ON p.id = r.post_id "
        "LEFT JOIN peers pe ON pe.node_id = r.node_id "
        "WHERE p.author = ?1 "
        "AND (r.node_id IN (SELECT node_id FROM mesh_peers) "
        "OR r.node_id IN (SELECT reachable_node_id FROM reachable_n2)) "
        "GROUP BY r.node_id "
        "ORDER BY anchor ASC, holds_post DESC, confirmed DESC "
        "LIMIT 10");
    st.bind_all(author, post_id);
    std::vector<types::NodeId> out;
    while (st.step()) {
        if (auto id = blob_to_id32(st.blob_view(0))) out.push_back(*id);
    }
    return out;
}

}  // namespace nimbrel::storage
