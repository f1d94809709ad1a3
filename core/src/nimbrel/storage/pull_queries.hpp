// The reads behind serving one pull, each through an index: the posts of one
// author (optionally only those after a time), the posts whose reader index
// names one node, and the posts encrypted to a circle group; and for long
// lists, one pass over the posts or the reader index instead. Rows are handed
// to the caller one at a time, so a caller that keeps only what it answers
// holds memory in proportion to its answer, not to the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/feed.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::storage {

// One stored post and its stored intent text (none when no intent is stored).
struct PulledPost {
    PostListItem item;
    std::optional<std::string> intent_json;
};

using PulledPostVisitor = std::function<void(PulledPost&&)>;

// The author's posts; with `after_ms`, only those whose time is above it
// (times stored past 2^63 count as above any bound).
void visit_posts_by_author(Db& db, const types::NodeId& author, std::optional<std::uint64_t> after_ms,
                           const PulledPostVisitor& visit);

// The posts whose reader index (post_recipients) names `reader`.
void visit_posts_for_reader(Db& db, const types::NodeId& reader, const PulledPostVisitor& visit);

// One pass over every post, for a pull naming too many authors to ask for
// each: rows whose author `wanted` refuses are skipped before they are decoded.
void visit_posts_by_any_author(Db& db, const std::function<bool(const types::NodeId&)>& wanted,
                               const PulledPostVisitor& visit);

// One pass over the whole reader index, likewise: a post is handed over once
// for each reader named for it that `wanted` takes.
void visit_posts_for_any_reader(Db& db, const std::function<bool(const types::NodeId&)>& wanted,
                                const PulledPostVisitor& visit);

// Every post encrypted to a circle group. Reads the whole table: call it only
// when a group's posts may be answered at all.
void visit_group_posts(Db& db, const PulledPostVisitor& visit);

}  // namespace nimbrel::storage
