// Replica confirmations.
#include "nimbrel/storage/replicas.hpp"

#include "nimbrel/storage/convert.hpp"
#include "nimbrel/storage/net_codec.hpp"

namespace nimbrel::storage {

// The table's key is (post_id, node_id), so a peer that confirms the same post again moves its one
// row forward instead of adding a second. That keeps get_replica_count a count of distinct peers.
void ReplicaStore::record_replica(const types::PostId& post_id, const types::NodeId& peer) {
    db_.prepare(
           "INSERT INTO post_replicas (post_id, node_id, last_confirmed_ms) VALUES (?1, ?2, ?3) "
           "ON CONFLICT(post_id, node_id) DO UPDATE SET last_confirmed_ms = excluded.last_confirmed_ms")
        .bind_all(post_id, peer, db_.now_ms())
        .exec();
}

std::uint64_t ReplicaStore::get_replica_count(const types::PostId& post_id, std::uint64_t max_age_ms) {
    auto st = db_.prepare("SELECT COUNT(*) FROM post_replicas WHERE post_id = ?1 AND last_confirmed_ms >= ?2");
    // The comparison is inclusive: a confirmation stamped exactly at the cutoff still counts.
    // COUNT(*) yields a row even when nothing matches, so the result of step() needs no check and
    // an unknown post gives 0.
    st.bind_all(post_id, net::cutoff_ms(db_.now_ms(), max_age_ms));
    st.step();
    return st.u64(0);
}

std::vector<types::NodeId> ReplicaStore::get_replica_peers(const types::PostId& post_id, std::uint64_t max_age_ms) {
    auto st = db_.prepare("SELECT node_id FROM post_replicas WHERE post_id = ?1 AND last_confirmed_ms >= ?2");
    st.bind_all(post_id, net::cutoff_ms(db_.now_ms(), max_age_ms));
    std::vector<types::NodeId> out;
    while (st.step()) {
        // An id that is not a blob, or does not convert to an id, is skipped rather than failing
        // the call. The list can therefore be shorter than get_replica_count for the same
        // arguments, which counts such rows.
        if (st.type(0) != SQLITE_BLOB) continue;
        if (auto id = blob_to_id32(st.blob_view(0))) out.push_back(*id);
    }
    return out;
}

}  // namespace nimbrel::storage
