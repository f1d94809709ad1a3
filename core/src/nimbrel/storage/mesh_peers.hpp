// The node's mesh slots (`mesh_peers`), the neighbour lists its peers report
// (`peer_neighbors`; one reported list is written in one transaction), the
// gossip list of peers seen in the last seven days, and the diversity score
// of each peer's reported neighbourhood against a covered set.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/net_types.hpp"

namespace nimbrel::storage {

// One mesh slot as listed: the kind is the stored text, not parsed.
struct MeshPeerRow {
    NodeId node_id{};
    std::string slot_kind;
    std::int32_t priority = 0;
};

struct PeerDiversityScore {
    NodeId peer{};
    double score = 0.0;
};

inline constexpr std::uint64_t kGossipMaxAgeMs = 604'800'000;  // 7 days

class MeshStore {
public:
    explicit MeshStore(Db& db) : db_(db) {}

    // Operations that use "now" read the connection's clock; the overloads
    // taking now_ms let a caller that already holds the time pass it.
    void add_mesh_peer(const NodeId& node_id, PeerSlotKind slot_kind, std::int32_t priority) {
        add_mesh_peer(node_id, slot_kind, priority, db_.now_ms());
    }
    void add_mesh_peer(const NodeId& node_id, PeerSlotKind slot_kind, std::int32_t priority, std::uint64_t now_ms);
    void remove_mesh_peer(const NodeId& node_id);
    std::vector<MeshPeerRow> list_mesh_peers();
    std::uint64_t count_mesh_peers_by_kind(PeerSlotKind slot_kind);
    void update_mesh_peer_seq(const NodeId& node_id, std::int64_t seq);
    std::uint64_t clear_all_mesh_peers();

    void store_peer_neighbor(const NodeId& peer, const NodeId& neighbor, bool is_anchor) {
        store_peer_neighbor(peer, neighbor, is_anchor, db_.now_ms());
    }
    void store_peer_neighbor(const NodeId& peer, const NodeId& neighbor, bool is_anchor, std::uint64_t now_ms);
    std::uint64_t store_peer_neighbors(const NodeId& peer, const std::vector<GossipPeerInfo>& entries,
                                       const NodeId& own_id) {
        return store_peer_neighbors(peer, entries, own_id, db_.now_ms());
    }
    std::uint64_t store_peer_neighbors(const NodeId& peer, const std::vector<GossipPeerInfo>& entries,
                                       const NodeId& own_id, std::uint64_t now_ms);
    std::vector<NodeId> get_peer_neighbor_ids(const NodeId& peer);
    std::vector<NodeId> list_peers_with_neighbor(const NodeId& node_id);
    NodeIdSet get_two_hop_set();
    bool lookup_in_two_hop(const NodeId& node_id);
    std::uint64_t prune_stale_neighbors(std::uint64_t max_age_ms) {
        return prune_stale_neighbors(max_age_ms, db_.now_ms());
    }
    std::uint64_t prune_stale_neighbors(std::uint64_t max_age_ms, std::uint64_t now_ms);
    std::vector<PeerDiversityScore> compute_peer_diversity_scores(const NodeIdSet& covered);

    std::vector<GossipPeerInfo> build_gossip_list() { return build_gossip_list(db_.now_ms()); }
    std::vector<GossipPeerInfo> build_gossip_list(std::uint64_t now_ms);

private:
    Db& db_;
};

// The scoring rule on its own: peers in the given order (most recently seen
// first) with their reported neighbours; a peer without any is left out; the
// highest share of uncovered neighbours first, ties in the given order.
std::vector<PeerDiversityScore> score_diversity(
    const std::vector<std::pair<NodeId, std::vector<NodeId>>>& peers_with_neighbours, const NodeIdSet& covered);

}  // namespace nimbrel::storage
