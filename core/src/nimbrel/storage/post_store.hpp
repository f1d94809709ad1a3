// The post store: one row per post id, inserted once and never rewritten, the
// index of who can read each encrypted post, signed delete records (honoured
// only from the post's author), and the HTTP hosts seen serving a post.
// Every operation that writes several rows does so in one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage {

class PostStore {
public:
    explicit PostStore(Db& db) : db_(db) {}

    // True when the row is new; only then are its readers indexed.
    bool store_post_with_visibility(const types::PostId& id, const types::Post& post,
                                    const types::PostVisibility& visibility);
    bool store_post_with_intent(const types::PostId& id, const types::Post& post,
                                const types::PostVisibility& visibility,
                                const types::VisibilityIntent& intent);
    bool store_post(const types::PostId& id, const types::Post& post);
    void index_post_recipients(const types::PostId& id, const types::PostVisibility& visibility);
    // False when the post is not stored; otherwise its reader index is rebuilt.
    bool update_post_visibility(const types::PostId& id, const types::PostVisibility& visibility);
    void update_post_last_check(const types::PostId& id, std::uint64_t time_ms);
    void update_post_last_engagement(const types::PostId& id, std::uint64_t time_ms);

    std::optional<types::Post> get_post(const types::PostId& id);
    std::optional<std::pair<types::Post, types::PostVisibility>> get_post_with_visibility(const types::PostId& id);
    std::optional<types::VisibilityIntent> get_post_intent(const types::PostId& id);
    // Stored intent text per stored id ("" when none); one statement for the list.
    std::map<types::PostId, std::string> get_post_intents_batch(std::span<const types::PostId> ids);
    std::vector<types::PostId> get_post_ids_for_recipients(std::span<const types::NodeId> recipients);
    std::uint64_t post_count();
    std::vector<types::PostId> list_post_ids();

    // True when any delete record is stored for the post id.
    bool is_deleted(const types::PostId& id);
    // True when a delete record signed by this author is stored: the check that
    // decides whether a post arriving later is blocked.
    bool is_deleted_by(const types::PostId& id, const types::NodeId& author);
    // Records a deletion. Refused (false) when the post is stored under another
    // author. A record by the stored post's author replaces one by another key;
    // otherwise the first record kept for the id stays.
    bool store_delete(const types::DeleteRecord& record);
    // Removes the post (only when the record's author wrote it) and its holder,
    // reader and seen rows, in one transaction.
    bool apply_delete(const types::DeleteRecord& record);
    std::vector<types::DeleteRecord> list_delete_records();

    // Fills post_recipients from the stored visibilities when it is empty.
    void seed_post_recipients_from_posts();

private:
    bool store_row(const types::PostId& id, const types::Post& post, const types::PostVisibility& visibility,
                   const std::optional<types::VisibilityIntent>& intent);
    Db& db_;
};

// Reads the four post columns (author, content, attachments, timestamp_ms)
// starting at column `first`: ids must be 32 bytes, unreadable attachment
// JSON gives no attachments.
types::Post read_post_columns(const Stmt& st, int first);
// Unreadable visibility JSON reads as Public.
types::PostVisibility read_visibility(std::string_view text);

}  // namespace nimbrel::storage
