// The rules of an engagement diff, without storage: which operation of a
// diff may be applied, given the policy in force before the diff, the
// sender's rights and this node's public follows; and the slot edits of a
// header, bounded before anything is allocated, so that an index a peer
// names can never make the node pad a slot list to billions of entries.
#pragma once

#include <cstddef>
#include <cstdint>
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

struct DiffContext {
    types::PostId post_id{};  // the diff's post
    types::NodeId sender{};   // the authenticated peer
    // The sender is the diff's named author and the stored post's author.
    bool author_rights = false;
    types::CommentPolicy policy;  // in force before the diff's first operation
    std::set<types::NodeId> public_follows;
};

// Whether `op` passes its checks (signatures included). Slot operations
// pass here; whether a header exists for them is the storage side's test.
// Unknown never passes.
bool op_allowed(const DiffContext& context, const types::BlobHeaderDiffOp& op);

using Slots = std::vector<std::vector<std::uint8_t>>;

// Puts `data` at `index`, first padding with zero slots of `gap_bytes`.
// False, with the list untouched, when `index` lies at or past the bound.
bool write_slot(Slots& slots, std::uint32_t index, std::vector<std::uint8_t> data, std::size_t gap_bytes);

// Appends `more` in order. False, with the list untouched, when the list
// would pass the bound.
bool append_slots(Slots& slots, const Slots& more);

}  // namespace nimbrel::handlers
