// The nodes this node follows, each with its visibility and the time its
// posts were last synced. The pull cycle picks stale follows from here and the
// sync client records each completed sync.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage {

class FollowStore {
public:
    explicit FollowStore(Db& db) : db_(db) {}

    // A public follow; an existing follow keeps its visibility and sync time.
    void add_follow(const types::NodeId& node_id);
    // Replaces the row, so an existing follow's sync time goes back to 0.
    void add_follow_with_visibility(const types::NodeId& node_id, types::FollowVisibility visibility);
    void remove_follow(const types::NodeId& node_id);
    bool is_following(const types::NodeId& node_id);

    std::vector<types::NodeId> list_follows();
    std::vector<types::NodeId> list_public_follows();
    // Follows last synced before now minus max_age_ms (never synced counts as 0).
    std::vector<types::NodeId> get_stale_follows(std::uint64_t max_age_ms);
    std::vector<std::pair<types::NodeId, std::uint64_t>> get_follows_with_last_sync();
    // The caller's time is written as given; a node not followed is left alone.
    void update_follow_last_sync(const types::NodeId& node_id, std::uint64_t time_ms);

private:
    Db& db_;
};

}  // namespace nimbrel::storage
