// The rules of an engagement diff, without storage: which operation of a
// diff may be applied, given the policy in force before the diff, the
// sender's rights and this node's public follows; and the slot edits of a
// header, bounded before anything is allocated, so that an index a peer
// names can never make the node pad a slot list to billions of entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "nimbrel/types/diff_op.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/policy.hpp"

namespace nimbrel::handlers {

// The longest a header's receipt or comment slot list may grow by a diff.
inline constexpr std::size_t kMaxSlotsPerList = 4096;
// A slot put in to fill a gap before the written position.
inline constexpr std::size_t kReceiptGapSlotBytes = 64;
inline constexpr std::size_t kCommentGapSlotBytes = 256;
// The longest slot of each list: the larger of a sealed slot (60 bytes for a
// receipt, 284 for a comment) and a filler (64 and 256). Slot writes carry no
// signature, so well-formed bytes in any slot are taken from anyone; only
// their size is bounded.
inline constexpr std::size_t kMaxReceiptSlotBytes = 64;
inline constexpr std::size_t kMaxCommentSlotBytes = 284;

struct DiffContext {
    types::PostId post_id{};  // the diff's post
    types::NodeId sender{};   // the authenticated peer
    // The persona recorded for the sender when this node follows it: the
    // sender acts for it as for itself.
    std::optional<types::NodeId> sender_persona;
    // The sender is (or acts for) the diff's named author, which is the
    // stored post's author.
    bool author_rights = false;
    types::CommentPolicy policy;  // in force before the diff's first operation
    std::set<types::NodeId> public_follows;
};

// Whether the sender is `party` or the node recorded for that persona.
bool acts_for(const DiffContext& context, const types::NodeId& party);

// The author's rights of a diff naming `diff_author`: the sender acts for it
// and it is the stored post's author (none when the post is not stored).
bool has_author_rights(const DiffContext& context, const types::NodeId& diff_author,
                       const std::optional<types::NodeId>& stored_author);

// Whether `op` passes its checks (signatures included). Slot operations
// pass here; whether a header exists for them is the storage side's test.
// Unknown never passes.
bool op_allowed(const DiffContext& context, const types::BlobHeaderDiffOp& op);

using Slots = std::vector<std::vector<std::uint8_t>>;

// Puts `data` at `index`, first padding with zero slots of `gap_bytes`.
// False, with the list untouched, when `index` lies at or past the bound or
// `data` is longer than `max_bytes`.
bool write_slot(Slots& slots, std::uint32_t index, std::vector<std::uint8_t> data, std::size_t gap_bytes,
                std::size_t max_bytes);

// Appends `more` in order. False, with the list untouched, when the list
// would pass the bound or a slot is longer than `max_bytes`.
bool append_slots(Slots& slots, const Slots& more, std::size_t max_bytes);

}  // namespace nimbrel::handlers
