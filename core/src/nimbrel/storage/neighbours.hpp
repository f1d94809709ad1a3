// What peers report of their rings: each reporter's N1 list (our N2, in
// `reachable_n2`) and N2 list (our N3, in `reachable_n3`), the node's own N1
// and N2 shares, lookups by target, strangers for self-probes and candidate
// counts. A reported list, whole or as a diff, is written in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "nimbrel/storage/mesh_peers.hpp"
#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/net_types.hpp"

namespace nimbrel::storage {

struct NeighbourHit {
    NodeId target{};
    NodeId reporter{};
    std::uint8_t hop = 2;  // 2: in a reporter's N1, 3: in its N2
};

struct N2Candidate {
    NodeId node{};
    std::int64_t reporter_count = 0;
    bool in_n3 = false;
};

struct N2Stranger {
    NodeId stranger{};
    NodeId reporter{};
};

inline constexpr std::uint64_t kNeighbourReportMaxAgeMs = 18'000'000;  // 5 hours

class NeighbourStore {
public:
    explicit NeighbourStore(Db& db) : db_(db) {}

    // Writes that stamp "now" read the connection's clock; the overloads
    // taking now_ms let a caller that already holds the time pass it.
    void set_peer_n1(const NodeId& reporter, const std::vector<NodeId>& nodes) {
        set_peer_n1(reporter, nodes, db_.now_ms());
    }
    void set_peer_n2(const NodeId& reporter, const std::vector<NodeId>& nodes) {
        set_peer_n2(reporter, nodes, db_.now_ms());
    }
    void add_peer_n1(const NodeId& reporter, const std::vector<NodeId>& nodes) {
        add_peer_n1(reporter, nodes, db_.now_ms());
    }
    void add_peer_n2(const NodeId& reporter, const std::vector<NodeId>& nodes) {
        add_peer_n2(reporter, nodes, db_.now_ms());
    }
    std::uint64_t prune_n2_n3(std::uint64_t max_age_ms) { return prune_n2_n3(max_age_ms, db_.now_ms()); }

    void set_peer_n1(const NodeId& reporter, const std::vector<NodeId>& nodes, std::uint64_t now_ms);
    void set_peer_n2(const NodeId& reporter, const std::vector<NodeId>& nodes, std::uint64_t now_ms);
    void add_peer_n1(const NodeId& reporter, const std::vector<NodeId>& nodes, std::uint64_t now_ms);
    void add_peer_n2(const NodeId& reporter, const std::vector<NodeId>& nodes, std::uint64_t now_ms);
    void remove_peer_n1(const NodeId& reporter, const std::vector<NodeId>& nodes);
    void remove_peer_n2(const NodeId& reporter, const std::vector<NodeId>& nodes);
    std::uint64_t clear_peer_n2(const NodeId& reporter);
    std::uint64_t clear_peer_n3(const NodeId& reporter);
    std::uint64_t clear_all_n2_n3();
    std::uint64_t prune_n2_n3(std::uint64_t max_age_ms, std::uint64_t now_ms);

    std::vector<NodeId> find_in_n2(const NodeId& target);
    std::vector<NodeId> find_in_n3(const NodeId& target);
    std::vector<NeighbourHit> find_any_in_n2_n3(const std::vector<NodeId>& targets);
    std::vector<NodeId> list_n2_for_reporter(const NodeId& reporter);
    std::vector<NodeId> build_n2_share();
    std::vector<NodeId> list_distinct_n3();
    std::uint64_t count_distinct_n2();
    std::uint64_t count_distinct_n3();
    std::vector<NodeId> build_n1_share();
    std::optional<N2Stranger> random_n2_stranger(const NodeIdSet& connected);
    std::vector<N2Candidate> score_n2_candidates_batch();
    // Nodes of the reporter's N1 report that no other reporter lists and that
    // are not among the excluded ones.
    std::uint64_t count_unique_n2_for_reporter(const NodeId& reporter, const std::vector<NodeId>& excluded = {});

private:
    void replace_report(std::string_view delete_sql, std::string_view insert_sql, const NodeId& reporter,
                        const std::vector<NodeId>& nodes, std::uint64_t now_ms);
    void write_pairs(std::string_view sql, const NodeId& reporter, const std::vector<NodeId>& nodes,
                     const std::uint64_t* now_ms);
    std::vector<NodeId> read_ids(std::string_view sql, const NodeId* key);
    std::uint64_t count(std::string_view sql);

    Db& db_;
    std::size_t last_candidates_ = 0;  // the previous pass's count, reserved for the next
};

}  // namespace nimbrel::storage
