/*
 * Keeps mesh slots and reported neighbour lists in two SQLite tables, and derives gossip and
 * diversity data from these and the `peers` table. Neighbour rows enter through
 * store_peer_neighbor, singly or batched in a transaction, and leave as plain id lists, a distinct
 * set, or grouped by reporter for scoring. compute_peer_diversity_scores does the database reading
 * and hands vectors to score_diversity, which needs no database. The store holds no rows in memory
 * between calls, so a result reflects the tables as they were when read.
 */
#include "nimbrel/storage/mesh_peers.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <sqlite3.h>

namespace nimbrel::storage {

void MeshStore::add_mesh_peer(const NodeId& node_id, PeerSlotKind slot_kind, std::int32_t priority,
                              std::uint64_t now_ms) {
    // The conflict branch leaves out last_diff_seq, so re-adding a peer keeps its progress: a row
    // at sequence 57 stays at 57, while a new row starts at 0. connected_at does move to now_ms,
    // which puts the peer at the front of list_mesh_peers.
    auto s = db_.prepare(
        "INSERT INTO mesh_peers (node_id, slot_kind, priority, connected_at, last_diff_seq) "
        "VALUES (?1, ?2, ?3, ?4, 0) ON CONFLICT(node_id) DO UPDATE SET slot_kind = excluded.slot_kind, "
        "priority = excluded.priority, connected_at = excluded.connected_at");
    s.bind_all(node_id, std::string(types::to_text(slot_kind)), static_cast<std::int64_t>(priority), now_ms);
    s.exec();
}

// The sequence goes with the row, so a peer removed and then added again starts at 0. An unknown
// id deletes nothing.
void MeshStore::remove_mesh_peer(const NodeId& node_id) {
    auto s = db_.prepare("DELETE FROM mesh_peers WHERE node_id = ?1");
    s.bind(1, node_id);
    s.exec();
}

std::vector<MeshPeerRow> MeshStore::list_mesh_peers() {
    std::vector<MeshPeerRow> out;
    auto s = db_.prepare("SELECT node_id, slot_kind, priority FROM mesh_peers ORDER BY connected_at DESC");
    while (s.step()) {
        MeshPeerRow row;
        row.node_id = net::read_node_id(s, 0);
        row.slot_kind = s.text(1);
        auto priority = s.int64(2);
        // SQLite integers are 64-bit and the field is 32-bit, so a plain cast could silently
        // change the value. A stored 2147483648 throws instead, and the caller gets no list at all
        // rather than one lacking that row.
        if (priority < std::numeric_limits<std::int32_t>::min() || priority > std::numeric_limits<std::int32_t>::max()) {
            throw Error("Integral value out of range at index: 2, name: priority");
        }
        row.priority = static_cast<std::int32_t>(priority);
        out.push_back(std::move(row));
    }
    return out;
}

std::uint64_t MeshStore::count_mesh_peers_by_kind(PeerSlotKind slot_kind) {
    auto s = db_.prepare("SELECT COUNT(*) FROM mesh_peers WHERE slot_kind = ?1");
    s.bind(1, std::string(types::to_text(slot_kind)));
    // COUNT(*) without GROUP BY yields one row even when nothing matches, so an unused kind reads
    // as 0.
    s.step();
    return s.u64(0);
}

// Updates an existing slot only; for an unknown id no row is created. The value is written as
// given, with no check that it exceeds the stored one.
void MeshStore::update_mesh_peer_seq(const NodeId& node_id, std::int64_t seq) {
    auto s = db_.prepare("UPDATE mesh_peers SET last_diff_seq = ?1 WHERE node_id = ?2");
    s.bind_all(seq, node_id);
    s.exec();
}

std::uint64_t MeshStore::clear_all_mesh_peers() {
    return static_cast<std::uint64_t>(db_.prepare("DELETE FROM mesh_peers").exec());
}

void MeshStore::store_peer_neighbor(const NodeId& peer, const NodeId& neighbor, bool is_anchor,
                                    std::uint64_t now_ms) {
    auto s = db_.prepare(
        "INSERT INTO peer_neighbors (peer_id, neighbor_id, is_anchor, reported_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(peer_id, neighbor_id) DO UPDATE SET is_anchor = excluded.is_anchor, "
        "reported_at = excluded.reported_at");
    s.bind_all(peer, neighbor, is_anchor, now_ms);
    s.exec();
}

// Merges a report into the stored rows: neighbours from an earlier report that are absent now stay
// until pruned. The result counts writes, not distinct rows. Entries own_id, peer, A, A return 2
// although A occupies one row, because the second A updates the first.
std::uint64_t MeshStore::store_peer_neighbors(const NodeId& peer, const std::vector<GossipPeerInfo>& entries,
                                              const NodeId& own_id, std::uint64_t now_ms) {
    return db_.transaction([&] {
        std::uint64_t stored = 0;
        for (const auto& entry : entries) {
            if (entry.node_id == own_id || entry.node_id == peer) continue;
            store_peer_neighbor(peer, entry.node_id, entry.is_anchor, now_ms);
            ++stored;
        }
        return stored;
    });
}

std::vector<NodeId> MeshStore::get_peer_neighbor_ids(const NodeId& peer) {
    std::vector<NodeId> out;
    auto s = db_.prepare("SELECT neighbor_id FROM peer_neighbors WHERE peer_id = ?1");
    s.bind(1, peer);
    while (s.step()) out.push_back(net::read_node_id(s, 0));
    return out;
}

std::vector<NodeId> MeshStore::list_peers_with_neighbor(const NodeId& node_id) {
    std::vector<NodeId> out;
    auto s = db_.prepare("SELECT peer_id FROM peer_neighbors WHERE neighbor_id = ?1 ORDER BY reported_at DESC");
    s.bind(1, node_id);
    while (s.step()) out.push_back(net::read_node_id(s, 0));
    return out;
}

NodeIdSet MeshStore::get_two_hop_set() {
    NodeIdSet out;
    auto s = db_.prepare("SELECT DISTINCT neighbor_id FROM peer_neighbors");
    while (s.step()) out.insert(net::read_node_id(s, 0));
    return out;
}

bool MeshStore::lookup_in_two_hop(const NodeId& node_id) {
    // EXISTS stops at the first index entry; the answer equals "count above 0".
    auto s = db_.prepare("SELECT EXISTS (SELECT 1 FROM peer_neighbors WHERE neighbor_id = ?1)");
    s.bind(1, node_id);
    s.step();
    return s.int64(0) != 0;
}

// The comparison is strict, so a row exactly at the cut-off survives: with now 10000 and age 3000
// the cut-off is 7000, and 6999 goes while 7000 stays.
std::uint64_t MeshStore::prune_stale_neighbors(std::uint64_t max_age_ms, std::uint64_t now_ms) {
    auto s = db_.prepare("DELETE FROM peer_neighbors WHERE reported_at < ?1");
    s.bind(1, net::cutoff_ms(now_ms, max_age_ms));
    return static_cast<std::uint64_t>(s.exec());
}

std::vector<PeerDiversityScore> MeshStore::compute_peer_diversity_scores(const NodeIdSet& covered) {
    // One pass over the reports instead of one query per known peer. Ids are
    // converted only for known peers, as the per-peer reads would; a peer with
    // a neighbour of another storage class is read through the per-peer query
    // so that it fails with exactly that query's error.
    struct Reported {
        std::vector<std::string> neighbours;
        bool damaged = false;
    };
    std::unordered_map<std::string, Reported> reported;
    {
        auto s = db_.prepare("SELECT peer_id, neighbor_id FROM peer_neighbors");
        // Copies the bytes out, because SQLite's column memory is not valid after the next step.
        auto bytes_of = [&](int col) {
            auto view = s.blob_view(col);
            return std::string(reinterpret_cast<const char*>(view.data()), view.size());
        };
        while (s.step()) {
            if (s.type(0) != SQLITE_BLOB) continue;  // never equals a known peer's id
            // The entry is created before the neighbour's type is checked, so a reporter whose
            // only row is damaged is still found below.
            auto& entry = reported[bytes_of(0)];
            if (s.type(1) == SQLITE_BLOB) {
                entry.neighbours.push_back(bytes_of(1));
            } else {
                entry.damaged = true;
            }
        }
    }
    std::vector<std::pair<NodeId, std::vector<NodeId>>> peers;
    {
        // This order matters beyond the query: it is the order in which score_diversity leaves
        // peers with equal scores.
        auto s = db_.prepare("SELECT node_id FROM peers ORDER BY last_seen DESC");
        while (s.step()) {
            auto peer = net::read_node_id(s, 0);
            auto it = reported.find(std::string(reinterpret_cast<const char*>(peer.data()), peer.size()));
            if (it == reported.end()) continue;
            if (it->second.damaged) {
                peers.emplace_back(peer, get_peer_neighbor_ids(peer));
                continue;
            }
            std::vector<NodeId> neighbours;
            neighbours.reserve(it->second.neighbours.size());
            for (const auto& bytes : it->second.neighbours) {
                neighbours.push_back(blob_to_nodeid(std::span<const std::uint8_t>(
                    reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
            }
            peers.emplace_back(peer, std::move(neighbours));
        }
    }
    return score_diversity(peers, covered);
}

// A score is the share of a peer's distinct neighbours missing from the covered set, from 0 to 1.
// Neighbours A, A, B, C with A covered give 2 uncovered of 3 distinct, about 0.67.
std::vector<PeerDiversityScore> score_diversity(
    const std::vector<std::pair<NodeId, std::vector<NodeId>>>& peers_with_neighbours, const NodeIdSet& covered) {
    std::vector<PeerDiversityScore> out;
    for (const auto& [peer, neighbours] : peers_with_neighbours) {
        // Collapsing duplicates keeps a repeated id from weighing twice in the share.
        NodeIdSet distinct(neighbours.begin(), neighbours.end());
        // Also keeps the division below from having a zero divisor.
        if (distinct.empty()) continue;
        std::size_t uncovered = 0;
        for (const auto& id : distinct) {
            if (!covered.contains(id)) ++uncovered;
        }
        out.push_back({peer, static_cast<double>(uncovered) / static_cast<double>(distinct.size())});
    }
    // Stability is what keeps ties in input order; a plain sort could shuffle them.
    std::stable_sort(out.begin(), out.end(),
                     [](const PeerDiversityScore& a, const PeerDiversityScore& b) { return a.score > b.score; });
    return out;
}

std::vector<GossipPeerInfo> MeshStore::build_gossip_list(std::uint64_t now_ms) {
    std::vector<GossipPeerInfo> out;
    auto s = db_.prepare("SELECT node_id, is_anchor FROM peers WHERE last_seen > ?1");
    // A peer last seen exactly at the cut-off is left out, unlike in prune_stale_neighbors, where
    // the boundary row is kept. The query has no ORDER BY, so callers cannot rely on the order of
    // the list.
    s.bind(1, net::cutoff_ms(now_ms, kGossipMaxAgeMs));
    while (s.step()) {
        GossipPeerInfo info;
        info.node_id = net::read_node_id(s, 0);
        info.is_anchor = s.int64(1) != 0;
        out.push_back(info);
    }
    return out;
}

}  // namespace nimbrel::storage
