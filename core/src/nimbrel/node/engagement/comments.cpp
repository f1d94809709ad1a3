/*
 * Creates, edits, withdraws and reads comments on a post. The three changing paths share one
 * shape: take the time once, update the database inside an inner scope, then hand the resulting
 * comment to publish_engagement. Editing and withdrawing first look up the existing row through
 * own_comment, in the same transaction as the write. Reading a thread gathers the post's rows and
 * its children's lists from the database, and merge_thread then combines them without touching
 * storage.
 */
#include "nimbrel/node/engagement/comments.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/node/engagement/publish.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

using Op = types::BlobHeaderDiffOp;

// One operation serves a new comment, an edit and a withdrawal alike; what differs is the comment
// inside, such as whether `deleted_at` is set.
Op add_comment(types::InlineComment comment) { return Op{Op::Box<Op::AddComment>(Op::AddComment{std::move(comment)})}; }

// Gives the reference in the form sign_comment takes. No reference stays none rather than becoming
// a zero key.
std::optional<crypto::Key32> ref_of(const types::InlineComment& c) {
    if (!c.ref_post_id) return std::nullopt;
    return crypto::Key32(*c.ref_post_id);
}

// The default persona's comment on the post at that time, withdrawn or not.
std::optional<types::InlineComment> own_comment(storage::Storage& db, const Node& node, const types::PostId& post_id,
                                                std::uint64_t timestamp_ms) {
    // Reads withdrawn rows too, so a comment that was already withdrawn is still found. Author and
    // time must both match, which keeps other authors' comments out of reach of editing and
    // withdrawal.
    for (auto& c : db.get_comments_with_tombstones(post_id)) {
        if (c.author == node.default_posting_id && c.timestamp_ms == timestamp_ms) return std::move(c);
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<types::InlineComment> comment_on_post(Node& node, types::PostId post_id, std::string content) {
    auto commenting = comment_on_post_inner(node, post_id, std::move(content), std::nullopt);
    co_return co_await std::move(commenting);
}

asio::awaitable<types::InlineComment> comment_on_post_inner(Node& node, types::PostId post_id, std::string content,
                                                            std::optional<types::PostId> ref_post_id) {
    // This one reading becomes the comment's time, the signed time and the publishing time, so the
    // three cannot differ.
    const std::uint64_t now = node.clock->now_ms();
    types::InlineComment comment;
    comment.author = node.default_posting_id;
    comment.post_id = post_id;
    comment.content = std::move(content);
    comment.timestamp_ms = now;
    comment.ref_post_id = ref_post_id;
    // Signs fields already set on the comment, so author, content and reference must be filled in
    // before this point.
    comment.signature = crypto::sign_comment(node.default_posting_secret, comment.author, post_id, comment.content,
                                             now, ref_of(comment));
    {
        // The scope ends the use of the pooled connection before publishing starts, so none is
        // held while that is awaited.
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        db->store_comment(comment);
    }
    // Runs after the store, so if publishing throws, the comment is still kept here.
    auto publishing = publish_engagement(node, post_id, add_comment(comment), now);
    co_await std::move(publishing);
    co_return comment;
}

asio::awaitable<std::optional<types::InlineComment>> edit_comment(Node& node, types::PostId post_id,
                                                                  std::uint64_t timestamp_ms, std::string new_content) {
    const std::uint64_t now = node.clock->now_ms();
    std::optional<types::InlineComment> edited;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // The lookup and the write share one transaction, so the edit is based on the row as read
        // in it.
        db->transaction([&] {
            edited = own_comment(*db, node, post_id, timestamp_ms);
            if (!edited) return;
            edited->content = std::move(new_content);
            // Signs over the comment's original time, not `now`, because that time is part of what
            // identifies it. A comment made at 1000 and edited at 5000 is signed for 1000, and
            // 5000 goes only to publish_engagement.
            edited->signature = crypto::sign_comment(node.default_posting_secret, edited->author, post_id,
                                                     edited->content, timestamp_ms, ref_of(*edited));
            // A live copy: the text and its signature change, a withdrawal stays.
            edited->deleted_at.reset();
            db->store_comment(*edited);
        });
    }
    if (!edited) co_return std::nullopt;
    auto publishing = publish_engagement(node, post_id, add_comment(*edited), now);
    co_await std::move(publishing);
    co_return edited;
}

asio::awaitable<std::optional<types::InlineComment>> delete_comment(Node& node, types::PostId post_id,
                                                                    std::uint64_t timestamp_ms) {
    const std::uint64_t now = node.clock->now_ms();
    std::optional<types::InlineComment> withdrawn;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        db->transaction([&] {
            withdrawn = own_comment(*db, node, post_id, timestamp_ms);
            if (!withdrawn) return;
            // The withdrawal time is not among the values sign_comment takes, so the existing
            // signature is kept and no new one is made.
            withdrawn->deleted_at = now;
            db->store_comment(*withdrawn);
        });
    }
    if (!withdrawn) co_return std::nullopt;
    auto publishing = publish_engagement(node, post_id, add_comment(*withdrawn), now);
    co_await std::move(publishing);
    co_return withdrawn;
}

asio::awaitable<std::vector<types::InlineComment>> get_comments(Node& node, types::PostId post_id) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    co_return db->get_comments(post_id);
}

asio::awaitable<std::vector<types::InlineComment>> get_comment_thread(Node& node, types::PostId post_id) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    auto own = db->get_comments(post_id);
    std::vector<CommentKey> stored;
    // Collects the keys of withdrawn rows as well; without them, a child's copy of a comment
    // withdrawn here would bring it back into the thread.
    for (const auto& c : db->get_comments_with_tombstones(post_id)) stored.push_back({c.author, c.timestamp_ms});
    std::vector<std::vector<types::InlineComment>> children;
    for (const auto& child_id : db->get_thread_children(post_id)) {
        // The try block covers one child at a time, so a failed read or parse skips that child and
        // the loop goes on. A list is added only once it has parsed completely.
        try {
            auto child = db->get_post(child_id);
            if (!child) continue;
            children.push_back(json::read<std::vector<types::InlineComment>>(child->content));
        } catch (const std::exception&) {
            // A child that does not read adds nothing.
        }
    }
    co_return merge_thread(std::move(own), stored, children);
}

std::vector<types::InlineComment> merge_thread(std::vector<types::InlineComment> own,
                                               std::span<const CommentKey> stored_keys,
                                               std::span<const std::vector<types::InlineComment>> children) {
    std::set<CommentKey> taken(stored_keys.begin(), stored_keys.end());
    std::vector<types::InlineComment> out;
    for (auto& c : own) {
        // The insert's result is ignored on purpose: an own comment is kept even though its key is
        // normally among the stored keys already.
        taken.insert({c.author, c.timestamp_ms});
        out.push_back(std::move(c));
    }
    for (const auto& list : children) {
        for (const auto& c : list) {
            // Tested before the key is inserted, so a withdrawn copy in one child does not block a
            // live copy in a later one.
            if (c.deleted_at) continue;
            // The insert fails when the key is taken. With own (A, 100) and a withdrawn row (B,
            // 200), a child listing (A, 100), (B, 200) and (C, 150) adds only C.
            if (!taken.insert({c.author, c.timestamp_ms}).second) continue;
            out.push_back(c);
        }
    }
    // Comments with equal times keep their merge order: own ones first, then those of earlier
    // children.
    std::stable_sort(out.begin(), out.end(),
                     [](const types::InlineComment& a, const types::InlineComment& b) {
                         return a.timestamp_ms < b.timestamp_ms;
                     });
    return out;
}

}  // namespace nimbrel::node
