// The per-reporter cap on stored neighbour rows: one counting probe on the
// reporter's key prefix, and a delete only when the cap is passed.
#include "nimbrel/connection/neighbour_caps.hpp"

#include <span>
#include <string_view>

namespace nimbrel::connection {

namespace {

struct ShareSql {
    std::string_view count;
    std::string_view trim;
};

ShareSql sql_for(ReportedShare share) {
    if (share == ReportedShare::N1) {
        return {"SELECT COUNT(*) FROM reachable_n2 WHERE reporter_node_id = ?1",
                "DELETE FROM reachable_n2 WHERE rowid IN (SELECT rowid FROM reachable_n2 WHERE reporter_node_id = ?1 "
                "ORDER BY updated_at DESC, rowid DESC LIMIT -1 OFFSET ?2)"};
    }
    return {"SELECT COUNT(*) FROM reachable_n3 WHERE reporter_node_id = ?1",
            "DELETE FROM reachable_n3 WHERE rowid IN (SELECT rowid FROM reachable_n3 WHERE reporter_node_id = ?1 "
            "ORDER BY updated_at DESC, rowid DESC LIMIT -1 OFFSET ?2)"};
}

}  // namespace

std::uint64_t trim_reported_share(storage::Storage& db, ReportedShare share, const types::NodeId& reporter,
                                  std::size_t cap) {
    auto sql = sql_for(share);
    std::span<const std::uint8_t> key(reporter);
    auto counting = db.db().prepare(sql.count);
    counting.bind(1, key);
    counting.step();
    if (counting.u64(0) <= cap) return 0;
    auto trimming = db.db().prepare(sql.trim);
    trimming.bind(1, key);
    trimming.bind(2, static_cast<std::uint64_t>(cap));
    return static_cast<std::uint64_t>(trimming.exec());
}

}  // namespace nimbrel::connection
