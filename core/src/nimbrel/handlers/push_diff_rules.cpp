/*
 * Answers yes or no for each operation by dispatching on its type: additions are checked for post,
 * blocklist, policy and signature, takebacks and edits for who is acting, a policy change for
 * author rights. The context must be filled in order: sender and persona first, then author_rights
 * from has_author_rights, then op_allowed. The slot editors stand apart from that dispatch and
 * test every bound before they touch the list.
 */
#include "nimbrel/handlers/push_diff_rules.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "nimbrel/crypto/record_signatures.hpp"

namespace nimbrel::handlers {

namespace {

using Op = types::BlobHeaderDiffOp;

// Only new reactions and comments consult the blocklist. A blocked party can still take back or
// edit its own.
bool blocked(const DiffContext& c, const types::NodeId& who) {
    const auto& list = c.policy.blocklist;
    return std::find(list.begin(), list.end(), who) != list.end();
}

bool reaction_allowed(const DiffContext& c, const types::Reaction& r) {
    if (r.post_id != c.post_id || blocked(c, r.reactor)) return false;
    if (c.policy.allow_reacts == types::ReactPermission::None) return false;
    // The signature is checked against the reactor, not the sender, so a reaction may arrive
    // through another node.
    return crypto::verify_reaction_signature(r.reactor, c.post_id, r.emoji, r.timestamp_ms, r.signature);
}

bool comment_allowed(const DiffContext& c, const types::InlineComment& k) {
    if (k.post_id != c.post_id || blocked(c, k.author)) return false;
    switch (c.policy.allow_comments) {
        case types::CommentPermission::Public:
            break;
        case types::CommentPermission::FollowersOnly:
            // The set holds the authors this node follows publicly, so the commenter has to be one
            // of them. Any other commenter is refused before the signature is looked at.
            if (c.public_follows.count(k.author) == 0) return false;
            break;
        case types::CommentPermission::None:
            return false;
    }
    std::optional<crypto::Key32> ref;
    if (k.ref_post_id) ref = *k.ref_post_id;
    return crypto::verify_comment_signature(k.author, c.post_id, k.content, k.timestamp_ms, k.signature, ref);
}

// The named party itself, or the post's author, may take back or change it.
bool own_or_author(const DiffContext& c, const types::PostId& post_id, const types::NodeId& party) {
    // The post must match even for the author, because author_rights was worked out for the diff's
    // post and says nothing about another one.
    return post_id == c.post_id && (acts_for(c, party) || c.author_rights);
}

}  // namespace

bool acts_for(const DiffContext& c, const types::NodeId& party) {
    return c.sender == party || (c.sender_persona && *c.sender_persona == party);
}

bool has_author_rights(const DiffContext& c, const types::NodeId& diff_author,
                       const std::optional<types::NodeId>& stored_author) {
    return stored_author && *stored_author == diff_author && acts_for(c, diff_author);
}

bool op_allowed(const DiffContext& c, const Op& op) {
    return std::visit(
        [&](const auto& alt) -> bool {
            using A = std::decay_t<decltype(alt)>;
            // Unknown is split off first because the other alternatives are dereferenced below.
            if constexpr (std::is_same_v<A, Op::Unknown>) {
                return false;
            } else {
                const auto& v = *alt;
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Op::AddReaction>) {
                    return reaction_allowed(c, v.reaction);
                } else if constexpr (std::is_same_v<V, Op::RemoveReaction>) {
                    return own_or_author(c, v.post_id, v.reactor);
                } else if constexpr (std::is_same_v<V, Op::AddComment>) {
                    return comment_allowed(c, v.comment);
                } else if constexpr (std::is_same_v<V, Op::EditComment> || std::is_same_v<V, Op::DeleteComment>) {
                    return own_or_author(c, v.post_id, v.author);
                } else if constexpr (std::is_same_v<V, Op::SetPolicy>) {
                    return c.author_rights;
                } else {
                    return true;  // thread links and slot writes
                }
            }
        },
        op.value);
}

bool write_slot(Slots& slots, std::uint32_t index, std::vector<std::uint8_t> data, std::size_t gap_bytes,
                std::size_t max_bytes) {
    // Index 4095 is the last one allowed. Both tests come before the resize, so a refused write
    // allocates no padding.
    if (index >= kMaxSlotsPerList || data.size() > max_bytes) return false;
    const std::size_t at = index;
    // With 2 slots and index 5 the list grows to 6: slots 2 to 4 stay as zero filler and slot 5
    // takes the data. An index inside the list replaces what was there.
    if (slots.size() <= at) slots.resize(at + 1, std::vector<std::uint8_t>(gap_bytes, 0));
    slots[at] = std::move(data);
    return true;
}

bool append_slots(Slots& slots, const Slots& more, std::size_t max_bytes) {
    // The first test keeps the unsigned subtraction from wrapping. With 4090 slots held, 6 more
    // fit and 7 are refused.
    if (slots.size() > kMaxSlotsPerList || more.size() > kMaxSlotsPerList - slots.size()) return false;
    // All sizes are checked before the insert, so one oversized slot refuses the whole batch
    // rather than leaving half of it appended.
    for (const auto& slot : more) {
        if (slot.size() > max_bytes) return false;
    }
    slots.insert(slots.end(), more.begin(), more.end());
    return true;
}

}  // namespace nimbrel::handlers
