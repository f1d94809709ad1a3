#include "nimbrel/storage/neighbours.hpp"

#include <algorithm>
#include <cstring>

#include <sqlite3.h>

#include "nimbrel/storage/social_routes.hpp"

namespace nimbrel::storage {

namespace {
constexpr std::string_view kInsertN2 =
    "INSERT OR REPLACE INTO reachable_n2 (reporter_node_id, reachable_node_id, updated_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kInsertN3 =
    "INSERT OR REPLACE INTO reachable_n3 (reporter_node_id, reachable_node_id, updated_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kDeleteN2 =
    "DELETE FROM reachable_n2 WHERE reporter_node_id = ?1 AND reachable_node_id = ?2";
constexpr std::string_view kDeleteN3 =
    "DELETE FROM reachable_n3 WHERE reporter_node_id = ?1 AND reachable_node_id = ?2";
constexpr std::string_view kClearN2 = "DELETE FROM reachable_n2 WHERE reporter_node_id = ?1";
constexpr std::string_view kClearN3 = "DELETE FROM reachable_n3 WHERE reporter_node_id = ?1";
}  // namespace

void NeighbourStore::write_pairs(std::string_view sql, const NodeId& reporter, const std::vector<NodeId>& nodes,
                                 const std::uint64_t* now_ms) {
    // The statement is prepared once per connection; each entry borrows it,
    // binds and runs it.
    for (const auto& node : nodes) {
        auto s = db_.prepare(sql);
        s.bind_all(reporter, node);
        if (now_ms) s.bind(3, *now_ms);
        s.exec();
    }
}

void NeighbourStore::replace_report(std::string_view delete_sql, std::string_view insert_sql,
                                    const NodeId& reporter, const std::vector<NodeId>& nodes,
                                    std::uint64_t now_ms) {
    db_.transaction([&] {
        auto s = db_.prepare(delete_sql);
        s.bind(1, reporter);
        s.exec();
        write_pairs(insert_sql, reporter, nodes, &now_ms);
    });
}

void NeighbourStore::set_peer_n1(const NodeId& reporter, const std::vector<NodeId>& nodes, std::uint64_t now_ms) {
    replace_report(kClearN2, kInsertN2, reporter, nodes, now_ms);
}

void NeighbourStore::set_peer_n2(const NodeId& reporter, const std::vector<NodeId>& nodes, std::uint64_t now_ms) {
    replace_report(kClearN3, kInsertN3, reporter, nodes, now_ms);
}

void NeighbourStore::add_peer_n1(const NodeId& reporter, const std::vector<NodeId>& nodes, std::uint64_t now_ms) {
    if (nodes.empty()) return;
    db_.transaction([&] { write_pairs(kInsertN2, reporter, nodes, &now_ms); });
}

void NeighbourStore::add_peer_n2(const NodeId& reporter, const std::vector<NodeId>& nodes, std::uint64_t now_ms) {
    if (nodes.empty()) return;
    db_.transaction([&] { write_pairs(kInsertN3, reporter, nodes, &now_ms); });
}

void NeighbourStore::remove_peer_n1(const NodeId& reporter, const std::vector<NodeId>& nodes) {
    if (nodes.empty()) return;
    db_.transaction([&] { write_pairs(kDeleteN2, reporter, nodes, nullptr); });
}

void NeighbourStore::remove_peer_n2(const NodeId& reporter, const std::vector<NodeId>& nodes) {
    if (nodes.empty()) return;
    db_.transaction([&] { write_pairs(kDeleteN3, reporter, nodes, nullptr); });
}

std::uint64_t NeighbourStore::clear_peer_n2(const NodeId& reporter) {
    auto s = db_.prepare(kClearN2);
    s.bind(1, reporter);
    return static_cast<std::uint64_t>(s.exec());
}

std::uint64_t NeighbourStore::clear_peer_n3(const NodeId& reporter) {
    auto s = db_.prepare(kClearN3);
    s.bind(1, reporter);
    return static_cast<std::uint64_t>(s.exec());
}

std::uint64_t NeighbourStore::clear_all_n2_n3() {
    auto n2 = static_cast<std::uint64_t>(db_.prepare("DELETE FROM reachable_n2").exec());
    return n2 + static_cast<std::uint64_t>(db_.prepare("DELETE FROM reachable_n3").exec());
}

std::uint64_t NeighbourStore::prune_n2_n3(std::uint64_t max_age_ms, std::uint64_t now_ms) {
    auto cutoff = net::cutoff_ms(now_ms, max_age_ms);
    auto n2 = db_.prepare("DELETE FROM reachable_n2 WHERE updated_at < ?1");
    n2.bind(1, cutoff);
    auto removed = static_cast<std::uint64_t>(n2.exec());
    auto n3 = db_.prepare("DELETE FROM reachable_n3 WHERE updated_at < ?1");
    n3.bind(1, cutoff);
    return removed + static_cast<std::uint64_t>(n3.exec());
}

std::vector<NodeId> NeighbourStore::read_ids(std::string_view sql, const NodeId* key) {
    std::vector<NodeId> out;
    auto s = db_.prepare(sql);
    if (key) s.bind(1, *key);
    while (s.step()) out.push_back(net::read_node_id(s, 0));
    return out;
}

std::uint64_t NeighbourStore::count(std::string_view sql) {
    auto s = db_.prepare(sql);
    s.step();
    return s.u64(0);
}

std::vector<NodeId> NeighbourStore::find_in_n2(const NodeId& target) {
    return read_ids("SELECT reporter_node_id FROM reachable_n2 WHERE reachable_node_id = ?1", &target);
}

std::vector<NodeId> NeighbourStore::find_in_n3(const NodeId& target) {
    return read_ids("SELECT reporter_node_id FROM reachable_n3 WHERE reachable_node_id = ?1", &target);
}

std::vector<NeighbourHit> NeighbourStore::find_any_in_n2_n3(const std::vector<NodeId>& targets) {
    // Every hop-2 hit first, then every hop-3 hit, each group in the order of
    // the targets: the order a stable sort by hop gives.
    std::vector<NeighbourHit> hits;
    for (const auto& target : targets) {
        for (const auto& reporter : find_in_n2(target)) hits.push_back({target, reporter, 2});
    }
    for (const auto& target : targets) {
        for (const auto& reporter : find_in_n3(target)) hits.push_back({target, reporter, 3});
    }
    return hits;
}

std::vector<NodeId> NeighbourStore::list_n2_for_reporter(const NodeId& reporter) {
    return read_ids("SELECT reachable_node_id FROM reachable_n2 WHERE reporter_node_id = ?1", &reporter);
}

std::vector<NodeId> NeighbourStore::build_n2_share() {
    return read_ids("SELECT DISTINCT reachable_node_id FROM reachable_n2", nullptr);
}

std::vector<NodeId> NeighbourStore::list_distinct_n3() {
    return read_ids("SELECT DISTINCT reachable_node_id FROM reachable_n3", nullptr);
}

std::uint64_t NeighbourStore::count_distinct_n2() {
    return count("SELECT COUNT(DISTINCT reachable_node_id) FROM reachable_n2");
}

std::uint64_t NeighbourStore::count_distinct_n3() {
    return count("SELECT COUNT(DISTINCT reachable_node_id) FROM reachable_n3");
}

std::vector<NodeId> NeighbourStore::build_n1_share() {
    NodeIdSet share;
    for (const auto& row : MeshStore(db_).list_mesh_peers()) share.insert(row.node_id);
    for (const auto& route : RouteStore(db_).list_social_routes()) {
        if (route.status == SocialStatus::Online) share.insert(route.node_id);
    }
    return {share.begin(), share.end()};
}

std::optional<N2Stranger> NeighbourStore::random_n2_stranger(const NodeIdSet& connected) {
    auto s = db_.prepare("SELECT reachable_node_id, reporter_node_id FROM reachable_n2 ORDER BY RANDOM() LIMIT 10");
    try {
        while (s.step()) {
            if (s.type(0) != SQLITE_BLOB || s.type(1) != SQLITE_BLOB) continue;
            auto stranger = s.blob_view(0);
            auto reporter = s.blob_view(1);
            if (stranger.size() != 32 || reporter.size() != 32) continue;
            N2Stranger found;
            found.stranger = blob_to_nodeid(stranger);
            found.reporter = blob_to_nodeid(reporter);
            if (connected.contains(found.stranger) || !connected.contains(found.reporter)) continue;
            return found;
        }
    } catch (const Error&) {
        // A failure while stepping ends the walk: no stranger.
    }
    return std::nullopt;
}

std::vector<N2Candidate> NeighbourStore::score_n2_candidates_batch() {
    // Two walks of the covering indexes on the node column, both in node
    // order, merged here: the per-node reporter count (the key (reporter,
    // node) makes COUNT(*) the number of distinct reporters) against the
    // distinct nodes of the N3. No per-node probes, no sort. The rows are read
    // through the C API (thousands per pass); a value of an unexpected type
    // or length goes to the strict readers, which fail with their message.
    std::vector<N2Candidate> out;
    {
        auto s = db_.prepare(
            "SELECT reachable_node_id, COUNT(*) FROM reachable_n2 GROUP BY reachable_node_id "
            "ORDER BY reachable_node_id");
        sqlite3_stmt* st = s.handle();
        out.reserve(last_candidates_);
        while (s.step()) {
            N2Candidate& candidate = out.emplace_back();
            if (st && sqlite3_column_type(st, 0) == SQLITE_BLOB && sqlite3_column_bytes(st, 0) == 32) {
                std::memcpy(candidate.node.data(), sqlite3_column_blob(st, 0), 32);
            } else {
                candidate.node = net::read_node_id(s, 0);
            }
            candidate.reporter_count =
                st && sqlite3_column_type(st, 1) == SQLITE_INTEGER ? sqlite3_column_int64(st, 1) : s.int64(1);
        }
    }
    last_candidates_ = out.size();
    if (out.empty()) return out;
    auto s = db_.prepare("SELECT DISTINCT reachable_node_id FROM reachable_n3 ORDER BY reachable_node_id");
    sqlite3_stmt* st = s.handle();
    auto next = out.begin();
    while (next != out.end() && s.step()) {
        // Ids of another length never equal a candidate and sort around them
        // as their bytes say; compare as the index does (bytes, then length).
        // A damaged value of another storage class matches no candidate; the
        // join of the single-query form would not fail on it either.
        if (st ? sqlite3_column_type(st, 0) != SQLITE_BLOB : s.type(0) != SQLITE_BLOB) continue;
        const auto view = st ? std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0)),
                                                             static_cast<std::size_t>(sqlite3_column_bytes(st, 0)))
                             : s.blob_view(0);
        const auto* data = view.data();
        const auto size = view.size();
        // <0: the candidate sorts first; 0: the same id; >0: the row does.
        auto order = [&](const NodeId& node) {
            const int c = size == 0 ? 0 : std::memcmp(node.data(), data, std::min(size, node.size()));
            if (c != 0) return c;
            return node.size() < size ? -1 : (node.size() > size ? 1 : 0);
        };
        int c = 0;
        while (next != out.end() && (c = order(next->node)) < 0) ++next;
        if (next != out.end() && c == 0) {
            next->in_n3 = true;
            ++next;
        }
    }
    return out;
}

std::uint64_t NeighbourStore::count_unique_n2_for_reporter(const NodeId& reporter,
                                                           const std::vector<NodeId>& excluded) {
    auto own = list_n2_for_reporter(reporter);
    NodeIdSet nodes(own.begin(), own.end());
    for (const auto& id : excluded) nodes.erase(id);
    if (nodes.empty()) return 0;
    // One index probe per node of the report instead of reading every other
    // reporter's rows: a node counts when no other reporter lists it.
    std::uint64_t unique = 0;
    for (const auto& node : nodes) {
        auto s = db_.prepare(
            "SELECT EXISTS (SELECT 1 FROM reachable_n2 WHERE reachable_node_id = ?1 AND reporter_node_id != ?2)");
        s.bind_all(node, reporter);
        s.step();
        if (s.int64(0) == 0) ++unique;
    }
    return unique;
}

}  // namespace nimbrel::storage
