// Reactions and comments on posts. No operation deletes a row: a removal is a
// tombstone (deleted_at set) so that it can travel in the post's engagement
// header. The page's lists and counts see live rows only; the lists "with
// tombstones" see every row. Each operation is one statement.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/types/engagement.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::storage {

// Live reactions of one emoji on a post, and whether the viewer is among them.
struct ReactionCount {
    std::string emoji;
    std::uint64_t count = 0;
    bool reacted_by_viewer = false;
    bool operator==(const ReactionCount&) const = default;
};

class EngagementStore {
public:
    explicit EngagementStore(Db& db) : db_(db) {}

    // Inserts the reaction as it comes (also a tombstone). An existing row takes
    // the incoming time, payload and tombstone only when the incoming time is
    // strictly newer. The signature is not kept.
    void store_reaction(const types::Reaction& reaction);
    // Tombstones the row with the current time; its own time stays. No row: no-op.
    void remove_reaction(const types::NodeId& reactor, const types::PostId& post_id, std::string_view emoji);
    // Live rows, oldest first; deleted_at absent, signature empty.
    std::vector<types::Reaction> get_reactions(const types::PostId& post_id);
    // Every row with its deleted_at, oldest first.
    std::vector<types::Reaction> get_reactions_with_tombstones(const types::PostId& post_id);
    // Live rows grouped by emoji, largest count first.
    std::vector<ReactionCount> get_reaction_counts(const types::PostId& post_id, const types::NodeId& viewer);
    // The same for many posts in one statement; posts without live reactions are absent.
    std::map<types::PostId, std::vector<ReactionCount>> get_reaction_counts_batch(
        std::span<const types::PostId> post_ids, const types::NodeId& viewer);

    // Inserts the comment; on an existing row an incoming tombstone keeps the
    // stored content and signature and sets deleted_at, a live copy replaces
    // the content with its signature but never clears a tombstone, and a
    // present ref_post_id replaces the stored one.
    void store_comment(const types::InlineComment& comment);
    // Replaces the content (tombstone or not); false when there is no such row.
    bool edit_comment(const types::NodeId& author, const types::PostId& post_id, std::uint64_t timestamp_ms,
                      std::string_view content);
    // Tombstones the row with the current time (again when already one); false
    // when there is no such row.
    bool delete_comment(const types::NodeId& author, const types::PostId& post_id, std::uint64_t timestamp_ms);
    std::vector<types::InlineComment> get_comments(const types::PostId& post_id);
    std::vector<types::InlineComment> get_comments_with_tombstones(const types::PostId& post_id);
    std::uint64_t get_comment_count(const types::PostId& post_id);
    // Live comment counts of many posts in one statement; posts without any are absent.
    std::map<types::PostId, std::uint64_t> get_comment_counts_batch(std::span<const types::PostId> post_ids);

private:
    Db& db_;
};

}  // namespace nimbrel::storage
