// Comment policies, engagement headers, thread links, seen counts, read markers.
#include "nimbrel/storage/engagement_meta.hpp"

#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/convert.hpp"

namespace nimbrel::storage {

namespace {

// Checks the 64-bit column value before narrowing it, because a plain cast would wrap: 4294967296
// would read as 0 and -1 as 4294967295. Both throw here, while 0 and 4294967295 themselves pass.
std::uint32_t seen_count(const Stmt& st, int col) {
    std::int64_t v = st.int64(col);
    if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX)) {
        throw Error("seen count out of range: " + std::to_string(v));
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<types::CommentPolicy> EngagementMetaStore::get_comment_policy(const types::PostId& post_id) {
    auto st = db_.prepare("SELECT policy_json FROM comment_policies WHERE post_id = ?1");
    st.bind(1, post_id);
    // A missing row is the only case that gives an empty result; a row whose text cannot be read
    // ends in an exception, so callers can tell "no policy" from a damaged one.
    if (!st.step()) return std::nullopt;
    return json::read<types::CommentPolicy>(st.text(0));
}

void EngagementMetaStore::set_comment_policy(const types::PostId& post_id, const types::CommentPolicy& policy) {
    auto st = db_.prepare(
        "INSERT INTO comment_policies (post_id, policy_json) VALUES (?1, ?2) "
        "ON CONFLICT(post_id) DO UPDATE SET policy_json = excluded.policy_json");
    st.bind_all(post_id, json::write(policy));
    st.exec();
}

std::optional<std::pair<std::string, std::uint64_t>> EngagementMetaStore::get_blob_header(
    const types::PostId& post_id) {
    auto st = db_.prepare("SELECT header_json, updated_at FROM blob_headers WHERE post_id = ?1");
    st.bind(1, post_id);
    if (!st.step()) return std::nullopt;
    return std::pair{st.text(0), st.u64(1)};
}

void EngagementMetaStore::store_blob_header(const types::PostId& post_id, const types::NodeId& author,
                                            std::string_view header_json, std::uint64_t updated_at) {
    // An existing row is overwritten without looking at its updated_at. A caller that wants the
    // newest header to win has to compare with the time from get_blob_header first.
    auto st = db_.prepare(
        "INSERT INTO blob_headers (post_id, author, header_json, updated_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(post_id) DO UPDATE SET header_json = excluded.header_json, updated_at = excluded.updated_at");
    st.bind_all(post_id, author, header_json, updated_at);
    st.exec();
}

void EngagementMetaStore::store_thread_meta(const types::ThreadMeta& meta) {
    // The insert doubles as the duplicate check: storing (P, A) and then (P, B) leaves A as the
    // parent of P and raises no error. Moving a post to another parent would need a real update
    // here.
    auto st = db_.prepare(
        "INSERT INTO thread_meta (post_id, parent_post_id) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
    st.bind_all(meta.post_id, meta.parent_post_id);
    st.exec();
}

// Goes up one link only; a caller that wants the root repeats the call with each result until it
// comes back empty.
std::optional<types::PostId> EngagementMetaStore::get_thread_parent(const types::PostId& post_id) {
    auto st = db_.prepare("SELECT parent_post_id FROM thread_meta WHERE post_id = ?1");
    st.bind(1, post_id);
    if (!st.step()) return std::nullopt;
    return blob_to_postid(st.blob_view(0));
}

std::vector<types::PostId> EngagementMetaStore::get_thread_children(const types::PostId& parent_post_id) {
    // There is no ORDER BY, so the order of the children is unspecified and callers that show them
    // must sort. A post without replies gives an empty vector.
    auto st = db_.prepare("SELECT post_id FROM thread_meta WHERE parent_post_id = ?1");
    st.bind(1, parent_post_id);
    std::vector<types::PostId> out;
    while (st.step()) out.push_back(blob_to_postid(st.blob_view(0)));
    return out;
}

void EngagementMetaStore::set_seen_engagement(const types::PostId& post_id, std::uint32_t seen_reactions,
                                              std::uint32_t seen_comments) {
    // The new counts are taken as they are, with no maximum: 3 stored over 7 leaves 3.
    auto st = db_.prepare(
        "INSERT INTO seen_engagement (post_id, seen_react_count, seen_comment_count, updated_at) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(post_id) DO UPDATE SET "
        "seen_react_count = excluded.seen_react_count, seen_comment_count = excluded.seen_comment_count, "
        "updated_at = excluded.updated_at");
    st.bind_all(post_id, seen_reactions, seen_comments, db_.now_ms());
    st.exec();
}

SeenEngagement EngagementMetaStore::get_seen_engagement(const types::PostId& post_id) {
    auto st = db_.prepare("SELECT seen_react_count, seen_comment_count FROM seen_engagement WHERE post_id = ?1");
    st.bind(1, post_id);
    if (!st.step()) return {};
    // Both columns go through the range check, so one bad count fails the call and no half-filled
    // result is returned.
    return {seen_count(st, 0), seen_count(st, 1)};
}

void EngagementMetaStore::set_last_read_message(const types::NodeId& partner, std::uint64_t time_ms) {
    // A caller that wants the marker to move only forward has to compare with
    // get_last_read_message before writing.
    auto st = db_.prepare(
        "INSERT INTO seen_messages (partner_id, last_read_ms) VALUES (?1, ?2) "
        "ON CONFLICT(partner_id) DO UPDATE SET last_read_ms = excluded.last_read_ms");
    st.bind_all(partner, time_ms);
    st.exec();
}

std::uint64_t EngagementMetaStore::get_last_read_message(const types::NodeId& partner) {
    auto st = db_.prepare("SELECT last_read_ms FROM seen_messages WHERE partner_id = ?1");
    st.bind(1, partner);
    // A missing row and a stored 0 look the same to the caller.
    if (!st.step()) return 0;
    return st.u64(0);
}

}  // namespace nimbrel::storage
