#include "nimbrel/handlers/push_engagement.hpp"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "nimbrel/handlers/push_diff_rules.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/header.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {

using Op = types::BlobHeaderDiffOp;

template <class F>
void quietly(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

template <class T, class F>
T or_default(F&& f, T fallback) {
    try {
        return f();
    } catch (const std::exception&) {
        return fallback;
    }
}

std::optional<types::BlobHeader> stored_header(storage::Storage& db, const types::PostId& post_id) {
    try {
        auto stored = db.get_blob_header(post_id);
        if (!stored) return std::nullopt;
        return json::read<types::BlobHeader>(stored->first);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void store_header(storage::Storage& db, const types::BlobHeader& header, std::uint64_t updated_at) {
    quietly([&] { db.store_blob_header(header.post_id, header.author, json::write(header), updated_at); });
}

// A slot operation edits the stored header of its own post, when there is one.
template <class Edit>
void edit_slots(storage::Storage& db, const types::PostId& post_id, std::uint64_t now, Edit edit) {
    auto header = stored_header(db, post_id);
    if (!header) return;
    if (!edit(*header)) return;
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
                    db.store_thread_meta(types::ThreadMeta{v.new_post_id, c.post_id});
                } else if constexpr (std::is_same_v<V, Op::WriteReceiptSlot>) {
                    edit_slots(db, v.post_id, now, [&](types::BlobHeader& h) {
                        return write_slot(h.receipt_slots, v.slot_index, v.data, kReceiptGapSlotBytes);
                    });
                } else if constexpr (std::is_same_v<V, Op::WriteCommentSlot>) {
                    edit_slots(db, v.post_id, now, [&](types::BlobHeader& h) {
                        return write_slot(h.comment_slots, v.slot_index, v.data, kCommentGapSlotBytes);
                    });
                } else if constexpr (std::is_same_v<V, Op::AddCommentSlots>) {
                    edit_slots(db, v.post_id, now,
                               [&](types::BlobHeader& h) { return append_slots(h.comment_slots, v.slots); });
                }
            }
        },
        op.value);
}

void rebuild_header(storage::Storage& db, const protocol::BlobHeaderDiffPayload& diff,
                    const std::optional<types::Post>& post) {
    auto header = stored_header(db, diff.post_id);
    if (!header) header = types::new_blob_header(diff.post_id, diff.author, 0);
    header->reactions = or_default([&] { return db.get_reactions_with_tombstones(diff.post_id); },
                                   std::vector<types::Reaction>{});
    header->comments = or_default([&] { return db.get_comments_with_tombstones(diff.post_id); },
                                  std::vector<types::InlineComment>{});
    header->policy = or_default([&] { return db.get_comment_policy(diff.post_id); },
                                std::optional<types::CommentPolicy>{})
                         .value_or(types::default_comment_policy());
    header->updated_at = diff.timestamp_ms;
    header->author = post ? post->author : diff.author;
    store_header(db, *header, diff.timestamp_ms);
    quietly([&] { db.update_post_last_engagement(diff.post_id, diff.timestamp_ms); });
}

}  // namespace

asio::awaitable<std::vector<transport::Connection>> handle_blob_header_diff(
    connection::ConnectionManager& m, const protocol::BlobHeaderDiffPayload& diff, const types::NodeId& sender) {
    std::vector<transport::Connection> targets;
    if (!m.storage) co_return targets;
    DiffContext context;
    context.post_id = diff.post_id;
    context.sender = sender;
    std::optional<types::Post> post;
    std::vector<storage::FileHolder> holders;
    {
        auto getting = m.storage->get();
        auto db = co_await std::move(getting);
        context.policy = or_default([&] { return db->get_comment_policy(diff.post_id); },
                                    std::optional<types::CommentPolicy>{})
                             .value_or(types::default_comment_policy());
        for (const auto& id : or_default([&] { return db->list_public_follows(); }, std::vector<types::NodeId>{})) {
            context.public_follows.insert(id);
        }
        post = or_default([&] { return db->get_post(diff.post_id); }, std::optional<types::Post>{});
        context.author_rights = diff.author == sender && post && post->author == diff.author;
        quietly([&] { db->touch_file_holder(diff.post_id, sender, {}, storage::HolderDirection::Received); });
        holders = or_default([&] { return db->get_file_holders(diff.post_id); }, std::vector<storage::FileHolder>{});
    }
    {
        auto getting = m.storage->get();
        auto db = co_await std::move(getting);
        const std::uint64_t now = m.now_ms();
        for (const auto& op : diff.ops) {
            if (!op_allowed(context, op)) continue;
            quietly([&] { apply_op(*db, context, op, now); });
        }
        rebuild_header(*db, diff, post);
    }
    for (const auto& holder : holders) {
        if (targets.size() == kMaxDiffRelayTargets) break;
        if (holder.peer == sender) continue;
        if (auto conn = m.get_any_connection(holder.peer)) targets.push_back(std::move(*conn));
    }
    co_return targets;
}

}  // namespace nimbrel::handlers
