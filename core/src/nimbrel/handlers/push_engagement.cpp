/*
 * Applies a diff in ordered phases: copy the stores out under the lock, read the context and the
 * holders, write in one transaction, then look up relay connections under the lock again. The
 * context is read once before the first operation, so a policy change inside a diff does not alter
 * the checks on the operations after it. Operations write rows or header slots, and rebuild_header
 * then copies the rows into the header while keeping the slots. Small wrappers turn a failed read
 * into a default and a failed write into nothing.
 */
#include "nimbrel/handlers/push_engagement.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "nimbrel/handlers/push_diff_rules.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/header.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {

using Op = types::BlobHeaderDiffOp;

// 600,000 milliseconds, added to the local time to give the latest time a header may take.
constexpr std::uint64_t kDiffClockAheadMs = 10 * 60 * 1000;

// Swallows only what derives from std::exception; anything else thrown still passes through.
template <class F>
void quietly(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

// T is deduced from the fallback alone, so callers spell out its type and the result of f is
// converted to it. The fallback is built before f runs, whether it is needed or not.
template <class T, class F>
T or_default(F&& f, T fallback) {
    try {
        return f();
    } catch (const std::exception&) {
        return fallback;
    }
}

// No row, a failed read and text that does not parse all give none. Slot edits then do nothing,
// while rebuild_header starts a new header.
std::optional<types::BlobHeader> stored_header(storage::Storage& db, const types::PostId& post_id) {
    try {
        auto stored = db.get_blob_header(post_id);
        if (!stored) return std::nullopt;
        return json::read<types::BlobHeader>(stored->first);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A header that would not fit in one frame could never be served: it is not stored.
void store_header(storage::Storage& db, const types::BlobHeader& header, std::uint64_t updated_at) {
    quietly([&] {
        const std::string text = json::write(header);
        // Returning here leaves the previously stored header, if any, in place.
        if (text.size() > protocol::kCap64MiB) return;
        db.store_blob_header(header.post_id, header.author, text, updated_at);
    });
}

// A slot operation edits the stored header of its own post, when there is one.
template <class Edit>
void edit_slots(storage::Storage& db, const types::PostId& post_id, std::uint64_t now, Edit edit) {
    auto header = stored_header(db, post_id);
    if (!header) return;
    // An edit returns false when its bounds refuse it. Nothing is written then, so a refused slot
    // does not move the header's time.
    if (!edit(*header)) return;
    // The time goes into the header's text and into the stored row, so the two agree.
    header->updated_at = now;
    store_header(db, *header, now);
}

void apply_op(storage::Storage& db, const DiffContext& c, const Op& op, std::uint64_t now) {
    std::visit(
        [&](const auto& alt) {
            using A = std::decay_t<decltype(alt)>;
            if constexpr (!std::is_same_v<A, Op::Unknown>) {
                const auto& v = *alt;
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Op::AddReaction>) {
                    db.store_reaction(v.reaction);
                } else if constexpr (std::is_same_v<V, Op::RemoveReaction>) {
                    // The diff's post id is used in place of the operation's own. op_allowed let
                    // the operation through only if they were equal, and the same holds for
                    // editing and deleting comments.
                    db.remove_reaction(v.reactor, c.post_id, v.emoji);
                } else if constexpr (std::is_same_v<V, Op::AddComment>) {
                    db.store_comment(v.comment);
                } else if constexpr (std::is_same_v<V, Op::EditComment>) {
                    db.edit_comment(v.author, c.post_id, v.timestamp_ms, v.new_content);
                } else if constexpr (std::is_same_v<V, Op::DeleteComment>) {
                    db.delete_comment(v.author, c.post_id, v.timestamp_ms);
                } else if constexpr (std::is_same_v<V, Op::SetPolicy>) {
                    db.set_comment_policy(c.post_id, v.policy);
                } else if constexpr (std::is_same_v<V, Op::ThreadSplit>) {
                    // Records the new post as split off from the diff's post.
                    db.store_thread_meta(types::ThreadMeta{v.new_post_id, c.post_id});
                } else if constexpr (std::is_same_v<V, Op::WriteReceiptSlot>) {
                    edit_slots(db, v.post_id, now, [&](types::BlobHeader& h) {
                        return write_slot(h.receipt_slots, v.slot_index, v.data, kReceiptGapSlotBytes,
                                          kMaxReceiptSlotBytes);
                    });
                } else if constexpr (std::is_same_v<V, Op::WriteCommentSlot>) {
                    edit_slots(db, v.post_id, now, [&](types::BlobHeader& h) {
                        return write_slot(h.comment_slots, v.slot_index, v.data, kCommentGapSlotBytes,
                                          kMaxCommentSlotBytes);
                    });
                } else if constexpr (std::is_same_v<V, Op::AddCommentSlots>) {
                    edit_slots(db, v.post_id, now,
                               [&](types::BlobHeader& h) { return append_slots(h.comment_slots, v.slots, kMaxCommentSlotBytes); });
                }
            }
        },
        op.value);
}

// The header takes the diff's time, but never one more than ten minutes
// ahead of this node's clock: a time far ahead would make every later,
// honest header look older.
void rebuild_header(storage::Storage& db, const protocol::BlobHeaderDiffPayload& diff,
                    const std::optional<types::Post>& post, std::uint64_t now) {
    // With a clock at 1,000,000, a diff stamped 5,000,000 is cut to 1,600,000, while one stamped
    // 900,000 keeps its time. Only the future side is limited.
    const std::uint64_t at = std::min(diff.timestamp_ms, now + kDiffClockAheadMs);
    // Read after the operations ran, so slots they have just written are part of this header and
    // survive the rebuild.
    auto header = stored_header(db, diff.post_id);
    if (!header) header = types::new_blob_header(diff.post_id, diff.author, 0);
    // The lists are replaced whole from the stored rows, not merged with the old header's.
    // Tombstones are read too, so a removed entry is not simply missing.
    header->reactions = or_default([&] { return db.get_reactions_with_tombstones(diff.post_id); },
                                   std::vector<types::Reaction>{});
    header->comments = or_default([&] { return db.get_comments_with_tombstones(diff.post_id); },
                                  std::vector<types::InlineComment>{});
    // Read afresh, not taken from the context, so a policy set by this diff appears in the header
    // although the diff was checked under the old one.
    header->policy = or_default([&] { return db.get_comment_policy(diff.post_id); },
                                std::optional<types::CommentPolicy>{})
                         .value_or(types::default_comment_policy());
    header->updated_at = at;
    // The stored post decides the author. The name given in the diff counts only when the post is
    // not held here.
    header->author = post ? post->author : diff.author;
    store_header(db, *header, at);
    quietly([&] { db.update_post_last_engagement(diff.post_id, at); });
}

}  // namespace

asio::awaitable<std::vector<transport::Connection>> handle_blob_header_diff(
    const connection::ManagerHandle& manager, const protocol::BlobHeaderDiffPayload& diff,
    const types::NodeId& sender) {
    std::vector<transport::Connection> targets;
    std::shared_ptr<storage::StoragePool> pool;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        // Shared pointers are copied, so pool and clock stay valid after the lock is released.
        pool = m->storage;
        clock = m->clock;
    }
    // Without storage there are no holders to read either, so the diff is not passed on.
    if (!pool) co_return targets;
    DiffContext context;
    context.post_id = diff.post_id;
    context.sender = sender;
    std::optional<types::Post> post;
    std::vector<storage::FileHolder> holders;
    {
        auto getting = pool->get();
        auto db = co_await std::move(getting);
        context.policy = or_default([&] { return db->get_comment_policy(diff.post_id); },
                                    std::optional<types::CommentPolicy>{})
                             .value_or(types::default_comment_policy());
        for (const auto& id : or_default([&] { return storage::list_public_followed_authors(db->db()); }, std::vector<types::NodeId>{})) {
            context.public_follows.insert(id);
        }
        post = or_default([&] { return db->get_post(diff.post_id); }, std::optional<types::Post>{});
        context.sender_persona = or_default([&] { return storage::get_followed_persona(db->db(), sender); },
                                            std::optional<types::NodeId>{});
        // has_author_rights reads sender and sender_persona from the context, so this must come
        // after both are set. When the post is not stored there are no author rights.
        context.author_rights =
            has_author_rights(context, diff.author, post ? std::optional(post->author) : std::nullopt);
        // The sender is recorded whether or not any operation passes. This happens before the
        // holders are read, so the sender may be among them and is skipped when targets are
        // picked.
        quietly([&] { db->touch_file_holder(diff.post_id, sender, {}, storage::HolderDirection::Received); });
        holders = or_default([&] { return db->get_file_holders(diff.post_id); }, std::vector<storage::FileHolder>{});
    }
    {
        auto getting = pool->get();
        auto db = co_await std::move(getting);
        const std::uint64_t now = clock->now_ms();
        // One transaction from the first read of the header to its rebuild:
        // a slot written meanwhile by this node's own commands, on another
        // connection, is never lost.
        quietly([&] {
            db->transaction([&] {
                for (const auto& op : diff.ops) {
                    if (!op_allowed(context, op)) continue;
                    // Each operation has its own wrapper, so one that throws is skipped without
                    // leaving the transaction: of three operations where the second throws, the
                    // first and third are still written. An exception that reaches the outer
                    // wrapper gives up the transaction as a whole.
                    quietly([&] { apply_op(*db, context, op, now); });
                }
                // Runs even when every operation was refused, so the header still takes the diff's
                // time.
                rebuild_header(*db, diff, post, now);
            });
        });
    }
    if (holders.empty()) co_return targets;
    auto locking = manager->lock();
    // Connections may have come or gone during the database work, so they are looked up now and
    // not in the first locked block.
    auto m = co_await std::move(locking);
    for (const auto& holder : holders) {
        // The limit counts connections found, not holders tried. With the sender, one unconnected
        // holder and five connected ones, in that order, the first four connected are taken and
        // the fifth is left out.
        if (targets.size() == kMaxDiffRelayTargets) break;
        if (holder.peer == sender) continue;
        if (auto conn = m->get_any_connection(holder.peer)) targets.push_back(std::move(*conn));
    }
    co_return targets;
}

}  // namespace nimbrel::handlers
