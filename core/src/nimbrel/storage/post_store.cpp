// Posts, reader index and delete records.
#include "nimbrel/storage/post_store.hpp"

#include <variant>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/convert.hpp"
#include "nimbrel/storage/circles.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::storage {

namespace {

// Unreadable text gives an empty list, so a damaged attachments column does not keep the rest of
// the post from being read.
std::vector<types::Attachment> read_attachments(std::string_view text) {
    try {
        return json::read<std::vector<types::Attachment>>(text);
    } catch (const Error&) {
        return {};
    }
}

// NULL and unreadable text both give nothing; a caller cannot tell them apart.
std::optional<types::VisibilityIntent> read_intent(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return json::read<types::VisibilityIntent>(*text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

// Text that does not parse gives the default visibility, the same value store_post passes for its
// posts.
types::PostVisibility read_visibility(std::string_view text) {
    try {
        return json::read<types::PostVisibility>(text);
    } catch (const Error&) {
        return types::PostVisibility{};
    }
}

// The four columns must follow one another from the given position: author, content, attachments,
// timestamp. With first at 0 they fill 0 to 3, so a further column such as the visibility starts
// at 4.
types::Post read_post_columns(const Stmt& st, int first) {
    types::Post post;
    post.author = blob_to_nodeid(st.blob_view(first));
    post.content = st.text(first + 1);
    post.attachments = read_attachments(st.text(first + 2));
    post.timestamp_ms = st.u64(first + 3);
    return post;
}

// The common path of the three store functions. True means that this call inserted the post; a
// post already stored or already deleted by its author gives false.
bool PostStore::store_row(const types::PostId& id, const types::Post& post,
                          const types::PostVisibility& visibility,
                          const std::optional<types::VisibilityIntent>& intent) {
    const std::string attachments = json::write(post.attachments);
    const std::string visibility_json = json::write(visibility);
    std::optional<std::string> intent_json;
    if (intent) intent_json = json::write(*intent);
    return db_.transaction([&] {
        // Checked inside the transaction, so a delete cannot slip in between the check and the
        // insert. Only a record by the post's own author blocks it.
        if (is_deleted(id, post.author)) return false;
        // Without an intent the column is not named at all and takes its default from the schema.
        auto st = intent_json
                      ? db_.prepare(
                            "INSERT OR IGNORE INTO posts (id, author, content, attachments, timestamp_ms, "
                            "visibility, visibility_intent) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
                      : db_.prepare(
                            "INSERT OR IGNORE INTO posts (id, author, content, attachments, timestamp_ms, "
                            "visibility) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        st.bind_all(id, post.author, post.content, attachments, post.timestamp_ms, visibility_json);
        // The seventh parameter exists only in the longer statement, so it is bound apart from the
        // six common ones.
        if (intent_json) st.bind(7, *intent_json);
        // No changed row means the id was already stored. The stored version stays as it is, and
        // its readers are not indexed again.
        if (st.exec() == 0) return false;
        // Now that the author is known, other keys' records can never be honoured.
        db_.prepare("DELETE FROM deleted_posts WHERE post_id = ?1 AND author <> ?2").bind_all(id, post.author).exec();
        // Runs in the same transaction, so an error while finding the readers also undoes the
        // insert of the post.
        index_post_recipients(id, visibility);
        return true;
    });
}

bool PostStore::store_post_with_visibility(const types::PostId& id, const types::Post& post,
                                           const types::PostVisibility& visibility) {
    return store_row(id, post, visibility, std::nullopt);
}

bool PostStore::store_post_with_intent(const types::PostId& id, const types::Post& post,
                                       const types::PostVisibility& visibility,
                                       const types::VisibilityIntent& intent) {
    return store_row(id, post, visibility, intent);
}

bool PostStore::store_post(const types::PostId& id, const types::Post& post) {
    return store_post_with_visibility(id, post, types::PostVisibility{});
}

void PostStore::index_post_recipients(const types::PostId& id, const types::PostVisibility& visibility) {
    std::vector<types::NodeId> readers;
    // An encrypted post names its readers itself, while a group post names only a group, whose
    // readers are the members of its circle. Other kinds leave the list empty and write nothing.
    if (const auto* enc = std::get_if<types::PostVisibility::Encrypted>(&visibility.value)) {
        for (const auto& key : enc->recipients) readers.push_back(key.recipient);
    } else if (const auto* grp = std::get_if<types::PostVisibility::GroupEncrypted>(&visibility.value)) {
        // Only the post's own group is read, and a damaged row fails the store:
        // a post kept without its readers would stay hidden from them for good.
        std::string circle;
        {
            auto st = db_.prepare("SELECT circle_name FROM group_keys WHERE group_id = ?1");
            st.bind(1, grp->group_id);
            // A group with no stored key row is not an error: the post is kept, without reader
            // rows.
            if (!st.step()) return;
            circle = st.text(0);
        }
        readers = CircleStore(db_).get_circle_members(circle);
    }
    if (readers.empty()) return;
    db_.transaction([&] {
        for (const auto& reader : readers) {
            // A reader named twice, or already indexed for this post, still ends up with one row.
            db_.prepare("INSERT OR IGNORE INTO post_recipients (post_id, recipient) VALUES (?1, ?2)")
                .bind_all(id, reader)
                .exec();
        }
    });
}

bool PostStore::update_post_visibility(const types::PostId& id, const types::PostVisibility& visibility) {
    const std::string visibility_json = json::write(visibility);
    return db_.transaction([&] {
        // No changed row means the post is not stored; the reader index is then left alone.
        if (db_.prepare("UPDATE posts SET visibility = ?1 WHERE id = ?2").bind_all(visibility_json, id).exec() == 0) {
            return false;
        }
        // Indexing only adds rows, so the old readers are removed first. Otherwise someone dropped
        // from the new visibility would remain listed as a reader.
        db_.prepare("DELETE FROM post_recipients WHERE post_id = ?1").bind(1, id).exec();
        index_post_recipients(id, visibility);
        return true;
    });
}

bool PostStore::update_post_visibility_if_newer(const types::PostId& id, const types::PostVisibility& visibility,
                                                std::uint64_t changed_ms) {
    const std::string visibility_json = json::write(visibility);
    return db_.transaction([&] {
        // The comparison is strict, which makes repeats harmless: with 500 stored, a change
        // stamped 500 or earlier returns false and one stamped 501 is applied. The new time is
        // written in the same statement that tests the old one.
        auto st = db_.prepare(
            "UPDATE posts SET visibility = ?1, visibility_changed_ms = ?3 WHERE id = ?2 AND visibility_changed_ms < ?3");
        // Times are kept as their signed reinterpretation; past 2^63 ms compare as none newer.
        if (st.bind_all(visibility_json, id, changed_ms).exec() == 0) return false;
        // Reached only when the newer visibility was written, so a late older change does not
        // disturb the readers.
        db_.prepare("DELETE FROM post_recipients WHERE post_id = ?1").bind(1, id).exec();
        index_post_recipients(id, visibility);
        return true;
    });
}

// Writes the time as given without comparing, so an earlier time would move the stamp back. An
// unknown id changes nothing.
void PostStore::update_post_last_check(const types::PostId& id, std::uint64_t time_ms) {
    db_.prepare("UPDATE posts SET last_check_ms = ?2 WHERE id = ?1").bind_all(id, time_ms).exec();
}

void PostStore::update_post_last_engagement(const types::PostId& id, std::uint64_t time_ms) {
    db_.prepare("UPDATE posts SET last_engagement_ms = ?2 WHERE id = ?1").bind_all(id, time_ms).exec();
}

std::optional<types::Post> PostStore::get_post(const types::PostId& id) {
    auto st = db_.prepare("SELECT author, content, attachments, timestamp_ms FROM posts WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_post_columns(st, 0);
}

std::optional<std::pair<types::Post, types::PostVisibility>> PostStore::get_post_with_visibility(
    const types::PostId& id) {
    auto st = db_.prepare(
        "SELECT author, content, attachments, timestamp_ms, visibility FROM posts WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    auto post = read_post_columns(st, 0);
    // The visibility is column 4, right after the four post columns.
    return std::make_pair(std::move(post), read_visibility(st.text(4)));
}

std::optional<types::VisibilityIntent> PostStore::get_post_intent(const types::PostId& id) {
    auto st = db_.prepare("SELECT visibility_intent FROM posts WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    // A stored post without an intent gives the same answer as a post that is not stored.
    return read_intent(st.opt_text(0));
}

std::map<types::PostId, std::string> PostStore::get_post_intents_batch(std::span<const types::PostId> ids) {
    std::map<types::PostId, std::string> out;
    if (ids.empty()) return out;
    // The statement gets one placeholder for each id, so the number of ids is bounded by SQLite's
    // limit on parameters. Numbering starts at 1, which is why index i binds to i + 1.
    auto st = db_.prepare("SELECT id, visibility_intent FROM posts WHERE id IN (" +
                          numbered_placeholders(ids.size()) + ")");
    for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
    while (st.step()) {
        if (st.type(0) != SQLITE_BLOB) continue;
        auto id = blob_to_id32(st.blob_view(0));
        if (!id) continue;
        // The intent is returned as stored text, not parsed. A post without one maps to an empty
        // text, while an id that is not stored has no entry at all.
        out[*id] = st.opt_text(1).value_or("");
    }
    return out;
}

std::vector<types::PostId> PostStore::get_post_ids_for_recipients(std::span<const types::NodeId> recipients) {
    std::vector<types::PostId> out;
    if (recipients.empty()) return out;
    // DISTINCT matters when several of the given recipients can read the same post: it is still
    // returned once.
    auto st = db_.prepare("SELECT DISTINCT post_id FROM post_recipients WHERE recipient IN (" +
                          numbered_placeholders(recipients.size()) + ")");
    for (std::size_t i = 0; i < recipients.size(); ++i) st.bind(static_cast<int>(i + 1), recipients[i]);
    while (st.step()) {
        if (st.type(0) != SQLITE_BLOB) continue;
        if (auto id = blob_to_id32(st.blob_view(0))) out.push_back(*id);
    }
    return out;
}

std::uint64_t PostStore::post_count() {
    auto st = db_.prepare("SELECT COUNT(*) FROM posts");
    st.step();
    return st.u64(0);
}

std::vector<types::PostId> PostStore::list_post_ids() {
    std::vector<types::PostId> out;
    auto st = db_.prepare("SELECT id FROM posts");
    while (st.step()) out.push_back(blob_to_postid(st.blob_view(0)));
    return out;
}

// Both id and author must match, since a record for a post that is not stored yet may come from a
// key that did not write it.
bool PostStore::is_deleted(const types::PostId& id, const types::NodeId& author) {
    auto st = db_.prepare("SELECT 1 FROM deleted_posts WHERE post_id = ?1 AND author = ?2 LIMIT 1");
    st.bind_all(id, author);
    return st.step();
}

// Only records the delete; removing the post itself is the work of apply_delete. The lookup of the
// author and the insert share a transaction, so the post cannot arrive between them.
PostStore::DeleteStored PostStore::store_delete(const types::DeleteRecord& record) {
    return db_.transaction([&] {
        std::optional<types::NodeId> stored_author;
        {
            auto st = db_.prepare("SELECT author FROM posts WHERE id = ?1");
            st.bind(1, record.post_id);
            if (st.step()) stored_author = blob_to_nodeid(st.blob_view(0));
        }
        // With the post at hand, a record by another key is refused, and older records by other
        // keys are removed. Without it the author cannot be checked, so the record is kept, and
        // store_row settles the matter when the post arrives.
        if (stored_author) {
            if (*stored_author != record.author) return DeleteStored::refused;
            db_.prepare("DELETE FROM deleted_posts WHERE post_id = ?1 AND author <> ?2")
                .bind_all(record.post_id, record.author)
                .exec();
        }
        auto st = db_.prepare(
            "INSERT OR IGNORE INTO deleted_posts (post_id, author, deleted_at, signature) VALUES (?1, ?2, ?3, ?4)");
        st.bind_all(record.post_id, record.author, record.timestamp_ms, record.signature);
        // The insert is ignored when the same record is already there, which shows as no changed
        // rows.
        return st.exec() > 0 ? DeleteStored::recorded : DeleteStored::already_recorded;
    });
}

bool PostStore::apply_delete(const types::DeleteRecord& record) {
    return db_.transaction([&] {
        // The author is part of the condition, so a record by another key removes nothing. The
        // dependent rows below are cleared only after the post row is really gone.
        if (db_.prepare("DELETE FROM posts WHERE id = ?1 AND author = ?2")
                .bind_all(record.post_id, record.author)
                .exec() == 0) {
            return false;
        }
        // Holders of the post are stored under its id in the file column.
        db_.prepare("DELETE FROM file_holders WHERE file_id = ?1").bind(1, record.post_id).exec();
        db_.prepare("DELETE FROM post_recipients WHERE post_id = ?1").bind(1, record.post_id).exec();
        db_.prepare("DELETE FROM seen_engagement WHERE post_id = ?1").bind(1, record.post_id).exec();
        return true;
    });
}

std::vector<types::DeleteRecord> PostStore::list_delete_records() {
    std::vector<types::DeleteRecord> out;
    auto st = db_.prepare("SELECT post_id, author, deleted_at, signature FROM deleted_posts");
    while (st.step()) {
        types::DeleteRecord r;
        r.post_id = blob_to_postid(st.blob_view(0));
        r.author = blob_to_nodeid(st.blob_view(1));
        r.timestamp_ms = st.u64(2);
        r.signature = st.blob(3);
        out.push_back(std::move(r));
    }
    return out;
}

void PostStore::seed_post_recipients_from_posts() {
    {
        auto count = db_.prepare("SELECT COUNT(*) FROM post_recipients");
        count.step();
        // The index is filled only when it is empty, so later runs stop here once it has a row.
        if (count.int64(0) > 0) return;
    }
    // The posts are collected first, so the reading statement is finished before rows are written.
    std::vector<std::pair<types::PostId, types::PostVisibility>> posts;
    {
        auto st = db_.prepare("SELECT id, visibility FROM posts");
        while (st.step()) {
            if (st.type(0) != SQLITE_BLOB || st.type(1) != SQLITE_TEXT) continue;
            auto id = blob_to_id32(st.blob_view(0));
            if (!id) continue;
            // Parsed here directly, because read_visibility would replace unreadable text with the
            // default visibility and hide the failure.
            try {
                auto visibility = json::read<types::PostVisibility>(st.text(1));
                // Public posts have no reader rows to write, so they are not collected.
                if (!visibility.is_public()) posts.emplace_back(*id, std::move(visibility));
            } catch (const Error&) {
                // An unreadable visibility names no readers.
            }
        }
    }
    if (posts.empty()) return;
    db_.transaction([&] {
        for (const auto& entry : posts) {
            try {
                // The inner transaction gives each post its own unit: an error undoes that post's
                // rows, and the catch outside it lets the loop go on with the next.
                db_.transaction([&] { index_post_recipients(entry.first, entry.second); });
            } catch (const Error& e) {
                // One damaged group row must not keep the database from opening;
                // that group's posts are indexed again when their visibility changes.
                util::logger("storage")->warn("Post readers not indexed: {}", e.what());
            }
        }
    });
}

}  // namespace nimbrel::storage
