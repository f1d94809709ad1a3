// The post store: one row per post id, inserted once and never rewritten, the
// index of who can read each encrypted post, signed delete records (one per
// post and signer, honoured only from the post's author), and the HTTP hosts
// seen serving a post.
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

    // True when the row is new; only then are its readers indexed. A post whose
    // author has deleted it is not stored (false): the check and the insert are
    // one transaction, so a deletion stored by another connection cannot slip
    // between them. Storing a post drops the delete records of other keys.
    bool store_post_with_visibility(const types::PostId& id, const types::Post& post,
                                    const types::PostVisibility& visibility);
    bool store_post_with_intent(const types::PostId& id, const types::Post& post,
                                const types::PostVisibility& visibility,
                                const types::VisibilityIntent& intent);
    bool store_post(const types::PostId& id, const types::Post& post);
    void index_post_recipients(const types::PostId& id, const types::PostVisibility& visibility);
    // False when the post is not stored; otherwise its reader index is rebuilt.
    bool update_post_visibility(const types::PostId& id, const types::PostVisibility& visibility);
    // The author's signed change made at changed_ms: applied (true) only when it
    // is newer than the last change applied to the post, whose time is kept, so
    // changes arriving out of order (newest first) leave the newest in force.
    bool update_post_visibility_if_newer(const types::PostId& id, const types::PostVisibility& visibility,
                                         std::uint64_t changed_ms);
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

    // True when a delete record signed by this author is stored: the one check
    // that blocks a post, since only a post's author may delete it.
    bool is_deleted(const types::PostId& id, const types::NodeId& author);
    enum class DeleteStored { recorded, already_recorded, refused };
    // Records a deletion, one record per (post, author). Refused when the post
    // is stored under another author; once the post is stored only its author's
    // record is kept and the records of other keys are dropped. For a post not
    // held, each key's record is kept, and blocks only that key's post.
    DeleteStored store_delete(const types::DeleteRecord& record);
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
