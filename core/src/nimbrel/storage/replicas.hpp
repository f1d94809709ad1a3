// Peers that confirmed holding a copy of a post, with the time of their latest
// confirmation. Rows are never removed; counting and listing filter by age.
#pragma once

#include <cstdint>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage {

class ReplicaStore {
public:
    explicit ReplicaStore(Db& db) : db_(db) {}

    // A new confirmation now, or a known one moved to now.
    void record_replica(const types::PostId& post_id, const types::NodeId& peer);
    // Confirmations of the post no older than the age.
    std::uint64_t get_replica_count(const types::PostId& post_id, std::uint64_t max_age_ms);
    std::vector<types::NodeId> get_replica_peers(const types::PostId& post_id, std::uint64_t max_age_ms);

private:
    Db& db_;
};

}  // namespace nimbrel::storage
