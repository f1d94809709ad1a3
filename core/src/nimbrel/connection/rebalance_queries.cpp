// A node listed by exactly one reporter is that reporter's unique
// contribution: grouping the rows by node (the index order) finds them all.
#include "nimbrel/connection/rebalance_queries.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace nimbrel::connection {

namespace {

// Counts, for every reporter at once, the nodes that no other reporter lists. One query over
// reachable_n2 fills counts, a second fills unreadable, and count_of consults both afterwards. A
// reporter id that is not a 32-byte blob is dropped from either result, because id_of turns it
// into nullopt.
std::optional<types::NodeId> id_of(const storage::Stmt& row, int col) {
    if (row.type(col) != SQLITE_BLOB) return std::nullopt;
    auto bytes = row.blob_view(col);
    if (bytes.size() != 32) return std::nullopt;
    types::NodeId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

}  // namespace

std::uint64_t UniqueN2Counts::count_of(const types::NodeId& reporter) const {
    // Tested first because the counting query groups malformed rows too, so such a reporter can
    // also have an entry in counts.
    if (unreadable.count(reporter) != 0) return 0;
    auto it = counts.find(reporter);
    return it == counts.end() ? 0 : it->second;
}

UniqueN2Counts count_unique_n2_all(storage::Storage& db) {
    UniqueN2Counts out;
    // HAVING leaves groups of one row, so MIN just reads that row's reporter. If A lists x and y
    // and B lists y, only x survives and A gets 1.
    auto counting = db.db().prepare(
        "SELECT reporter, COUNT(*) FROM (SELECT MIN(reporter_node_id) AS reporter FROM reachable_n2 "
        "GROUP BY reachable_node_id HAVING COUNT(*) = 1) GROUP BY reporter");
    while (counting.step()) {
        if (auto id = id_of(counting, 0)) out.counts[*id] = counting.u64(1);
    }
    auto broken = db.db().prepare(
        "SELECT DISTINCT reporter_node_id FROM reachable_n2 "
        "WHERE typeof(reachable_node_id) != 'blob' OR length(reachable_node_id) != 32");
    while (broken.step()) {
        if (auto id = id_of(broken, 0)) out.unreadable.insert(*id);
    }
    return out;
}

}  // namespace nimbrel::connection
