// Reactions and comments with tombstones; lists, counts and page-wide counts.
#include "nimbrel/storage/engagement.hpp"

#include <optional>

#include "nimbrel/storage/convert.hpp"

namespace nimbrel::storage {

namespace {

// read_reaction and read_comment take columns by position, so a change in the order of either list
// must be made in its reader too.
constexpr const char* kReactionColumns =
    "SELECT reactor, post_id, emoji, timestamp_ms, encrypted_payload, deleted_at FROM reactions ";
constexpr const char* kCommentColumns =
    "SELECT author, post_id, content, timestamp_ms, signature, deleted_at, ref_post_id FROM comments ";

// Every column is read before any id is converted, so a malformed id fails the
// list only after the row's other columns have passed the strict readers.
types::Reaction read_reaction(const Stmt& st, bool with_tombstone) {
    auto reactor = st.blob(0);
    auto post_id = st.blob(1);
    std::string emoji = st.text(2);
    std::uint64_t timestamp_ms = st.u64(3);
    auto payload = st.opt_text(4);
    auto deleted_at = st.opt_int64(5);

    types::Reaction r;
    r.reactor = blob_to_nodeid(reactor);
    r.post_id = blob_to_postid(post_id);
    r.emoji = std::move(emoji);
    r.timestamp_ms = timestamp_ms;
    r.encrypted_payload = std::move(payload);
    // The tombstone is copied only for the lists that ask for it; elsewhere deleted_at stays
    // unset.
    if (with_tombstone && deleted_at) r.deleted_at = static_cast<std::uint64_t>(*deleted_at);
    return r;
}

// Follows the same order as read_reaction: the strict column reads first, then the id conversions.
types::InlineComment read_comment(const Stmt& st, bool with_tombstone) {
    auto author = st.blob(0);
    auto post_id = st.blob(1);
    std::string content = st.text(2);
    std::uint64_t timestamp_ms = st.u64(3);
    auto signature = st.blob(4);
    auto deleted_at = st.opt_int64(5);
    auto ref_post_id = st.opt_blob(6);

    types::InlineComment c;
    c.author = blob_to_nodeid(author);
    c.post_id = blob_to_postid(post_id);
    // A comment without a reference leaves the field unset, but a stored reference of the wrong
    // length fails the whole list.
    if (ref_post_id) c.ref_post_id = blob_to_postid(*ref_post_id);
    c.content = std::move(content);
    c.timestamp_ms = timestamp_ms;
    c.signature = std::move(signature);
    if (with_tombstone && deleted_at) c.deleted_at = static_cast<std::uint64_t>(*deleted_at);
    return c;
}

// The statement must arrive with its parameters bound. Taking it by value returns it to the cache
// as soon as the list is finished. If one row fails to read, the exception discards the rows
// already collected.
template <class Record, class Read>
std::vector<Record> read_all(Stmt st, Read read, bool with_tombstones) {
    std::vector<Record> out;
    while (st.step()) out.push_back(read(st, with_tombstones));
    return out;
}

}  // namespace

// One row exists per reactor, post and emoji, and only a strictly later timestamp replaces it.
// Over a row stored at 1000, a copy at 1000 changes nothing, even if it carries a tombstone, while
// one at 1001 replaces time, payload and tombstone. A later copy without deleted_at therefore
// makes a removed reaction live again.
void EngagementStore::store_reaction(const types::Reaction& reaction) {
    // The SET expressions and the WHERE read the row as stored before the statement.
    auto st = db_.prepare(
        "INSERT INTO reactions (reactor, post_id, emoji, timestamp_ms, encrypted_payload, deleted_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(reactor, post_id, emoji) DO UPDATE SET "
        "timestamp_ms = excluded.timestamp_ms, "
        "encrypted_payload = excluded.encrypted_payload, "
        "deleted_at = excluded.deleted_at "
        "WHERE excluded.timestamp_ms > reactions.timestamp_ms");
    st.bind_all(reaction.reactor, reaction.post_id, reaction.emoji, reaction.timestamp_ms,
                reaction.encrypted_payload, reaction.deleted_at);
    st.exec();
}

// Only deleted_at changes; timestamp_ms keeps the reaction's own time, and store_reaction goes on
// comparing against that. A reaction from 1000 removed at 5000 is thus still replaced by a copy
// from 2000. If no row matches, nothing is written and no tombstone is created.
void EngagementStore::remove_reaction(const types::NodeId& reactor, const types::PostId& post_id,
                                      std::string_view emoji) {
    auto st = db_.prepare(
        "UPDATE reactions SET deleted_at = ?4 WHERE reactor = ?1 AND post_id = ?2 AND emoji = ?3");
    st.bind_all(reactor, post_id, emoji, db_.now_ms());
    st.exec();
}

// Reactions with equal timestamps come in no fixed order, as the query has no second sort key. The
// same holds for the other lists here.
std::vector<types::Reaction> EngagementStore::get_reactions(const types::PostId& post_id) {
    auto st = db_.prepare(std::string(kReactionColumns) +
                          "WHERE post_id = ?1 AND deleted_at IS NULL ORDER BY timestamp_ms ASC");
    st.bind(1, post_id);
    return read_all<types::Reaction>(std::move(st), read_reaction, false);
}

std::vector<types::Reaction> EngagementStore::get_reactions_with_tombstones(const types::PostId& post_id) {
    auto st = db_.prepare(std::string(kReactionColumns) + "WHERE post_id = ?1 ORDER BY timestamp_ms ASC");
    st.bind(1, post_id);
    return read_all<types::Reaction>(std::move(st), read_reaction, true);
}

// An emoji whose reactions are all removed forms no group and is missing from the result. Since a
// reactor has one row per emoji and post, my_count is 0 or 1 and becomes the flag for the viewer's
// own reaction. Three live reactions with one emoji, one of them the viewer's, give a count of 3
// and true.
std::vector<ReactionCount> EngagementStore::get_reaction_counts(const types::PostId& post_id,
                                                                const types::NodeId& viewer) {
    auto st = db_.prepare(
        "SELECT emoji, COUNT(*) AS cnt, SUM(CASE WHEN reactor = ?2 THEN 1 ELSE 0 END) AS my_count "
        "FROM reactions WHERE post_id = ?1 AND deleted_at IS NULL "
        "GROUP BY emoji ORDER BY cnt DESC");
    st.bind_all(post_id, viewer);
    std::vector<ReactionCount> out;
    while (st.step()) out.push_back({st.text(0), st.u64(1), st.int64(2) > 0});
    return out;
}

// The ids take the first n parameters and the viewer the next: two posts use ?1 and ?2, the viewer
// ?3. The number of ids plus one must stay within SQLite's limit on parameters. Posts without live
// reactions have no entry in the map.
std::map<types::PostId, std::vector<ReactionCount>> EngagementStore::get_reaction_counts_batch(
    std::span<const types::PostId> post_ids, const types::NodeId& viewer) {
    std::map<types::PostId, std::vector<ReactionCount>> out;
    if (post_ids.empty()) return out;
    const std::size_t n = post_ids.size();
    auto st = db_.prepare(
        "SELECT post_id, emoji, COUNT(*) AS cnt, SUM(CASE WHEN reactor = ?" + std::to_string(n + 1) +
        " THEN 1 ELSE 0 END) AS my_count FROM reactions WHERE post_id IN (" + numbered_placeholders(n) +
        ") AND deleted_at IS NULL GROUP BY post_id, emoji ORDER BY cnt DESC");
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), post_ids[i]);
    st.bind(static_cast<int>(n + 1), viewer);
    while (st.step()) {
        auto id = blob_to_id32(st.blob_view(0));
        if (!id) continue;
        // Rows arrive by falling count across all posts, and appending keeps that order within
        // each post's list.
        out[*id].push_back({st.text(1), st.u64(2), st.int64(3) > 0});
    }
    return out;
}

// Timestamps are part of the key here, so no time is compared and the copy stored last wins. A
// tombstone stays: if deleted_at is 500, a live copy replaces text and signature but leaves 500,
// while a tombstone of 900 raises it to 900. A tombstone for an unknown comment is inserted as a
// row, so a live copy arriving afterwards stays deleted. A stored reference is kept when the new
// copy has none.
void EngagementStore::store_comment(const types::InlineComment& comment) {
    // The text and its signature change together: a live copy brings both
    // (an edit is signed again over its new text), a tombstone neither.
    auto st = db_.prepare(
        "INSERT INTO comments (author, post_id, content, timestamp_ms, signature, deleted_at, ref_post_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
        "ON CONFLICT(author, post_id, timestamp_ms) DO UPDATE SET "
        "content = CASE WHEN excluded.deleted_at IS NOT NULL THEN comments.content ELSE excluded.content END, "
        "signature = CASE WHEN excluded.deleted_at IS NOT NULL THEN comments.signature "
        "ELSE excluded.signature END, "
        "deleted_at = COALESCE(excluded.deleted_at, comments.deleted_at), "
        "ref_post_id = COALESCE(excluded.ref_post_id, comments.ref_post_id)");
    st.bind_all(comment.author, comment.post_id, comment.content, comment.timestamp_ms, comment.signature,
                comment.deleted_at, comment.ref_post_id);
    st.exec();
}

// True means that a row with this key exists, not that its text differs, since SQLite counts a row
// rewritten with the same value. A deleted comment matches as well and stays deleted.
bool EngagementStore::edit_comment(const types::NodeId& author, const types::PostId& post_id,
                                   std::uint64_t timestamp_ms, std::string_view content) {
    auto st = db_.prepare(
        "UPDATE comments SET content = ?4 WHERE author = ?1 AND post_id = ?2 AND timestamp_ms = ?3");
    st.bind_all(author, post_id, timestamp_ms, content);
    return st.exec() > 0;
}

// The row stays as a tombstone with its text. Deleting it again returns true once more and moves
// deleted_at to the current time of the connection's clock.
bool EngagementStore::delete_comment(const types::NodeId& author, const types::PostId& post_id,
                                     std::uint64_t timestamp_ms) {
    auto st = db_.prepare(
        "UPDATE comments SET deleted_at = ?4 WHERE author = ?1 AND post_id = ?2 AND timestamp_ms = ?3");
    st.bind_all(author, post_id, timestamp_ms, db_.now_ms());
    return st.exec() > 0;
}

std::vector<types::InlineComment> EngagementStore::get_comments(const types::PostId& post_id) {
    auto st = db_.prepare(std::string(kCommentColumns) +
                          "WHERE post_id = ?1 AND deleted_at IS NULL ORDER BY timestamp_ms ASC");
    st.bind(1, post_id);
    return read_all<types::InlineComment>(std::move(st), read_comment, false);
}

// Unlike get_comments, this also returns deleted rows, still with their text; deleted_at tells
// them apart.
std::vector<types::InlineComment> EngagementStore::get_comments_with_tombstones(const types::PostId& post_id) {
    auto st = db_.prepare(std::string(kCommentColumns) + "WHERE post_id = ?1 ORDER BY timestamp_ms ASC");
    st.bind(1, post_id);
    return read_all<types::InlineComment>(std::move(st), read_comment, true);
}

std::uint64_t EngagementStore::get_comment_count(const types::PostId& post_id) {
    auto st = db_.prepare("SELECT COUNT(*) FROM comments WHERE post_id = ?1 AND deleted_at IS NULL");
    st.bind(1, post_id);
    // The result of step needs no check: COUNT without GROUP BY yields exactly one row, holding 0
    // when nothing matches.
    st.step();
    return st.u64(0);
}

// A post without live comments forms no group, so it is absent from the map and not present with
// 0. An id given twice is counted once, because IN tests membership only.
std::map<types::PostId, std::uint64_t> EngagementStore::get_comment_counts_batch(
    std::span<const types::PostId> post_ids) {
    std::map<types::PostId, std::uint64_t> out;
    // With no ids there is nothing to count, so the query is not built.
    if (post_ids.empty()) return out;
    auto st = db_.prepare("SELECT post_id, COUNT(*) FROM comments WHERE post_id IN (" +
                          numbered_placeholders(post_ids.size()) +
                          ") AND deleted_at IS NULL GROUP BY post_id");
    for (std::size_t i = 0; i < post_ids.size(); ++i) st.bind(static_cast<int>(i + 1), post_ids[i]);
    while (st.step()) {
        auto id = blob_to_id32(st.blob_view(0));
        if (!id) continue;
        // Grouping by post_id gives one row per post, so this assignment does not overwrite an
        // earlier count.
        out[*id] = st.u64(1);
    }
    return out;
}

}  // namespace nimbrel::storage
