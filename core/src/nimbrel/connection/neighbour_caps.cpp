// The per-reporter cap on stored neighbour rows: one counting probe on the
// reporter's key prefix, and a delete only when the cap is passed.
#include "nimbrel/connection/neighbour_caps.hpp"

#include <algorithm>
#include <span>
#include <string_view>

namespace nimbrel::connection {

namespace {

// Keeps what a single reporter can store within fixed bounds, in two ways. Addresses for a third
// node are checked before the write: a known node gains only new ones, and an unknown one gets a
// row while the reporter's count is under its cap. Ring rows are instead trimmed afterwards, with
// a pair of statements chosen by share, one to count and one to delete the surplus.
struct ShareSql {
    std::string_view count;
    std::string_view trim;
};

// The inner SELECT lists rows newest first, with rowid settling equal timestamps, and OFFSET skips
// those to keep; LIMIT -1 means no limit in SQLite. With a cap of 3 and five rows, the two oldest
// go.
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

bool store_reported_addresses(storage::Storage& db, const types::NodeId& node,
                              const std::vector<types::SocketAddr>& addresses, const types::NodeId& reporter,
                              std::size_t reporter_cap) {
    if (addresses.empty()) return false;
    // A known node returns inside this branch, so the reporter's cap is not consulted for it.
    if (auto known = db.get_peer_record(node)) {
        auto fresh = fresh_addresses(known->addresses, addresses);
        if (fresh.empty()) return false;
        db.merge_peer_addresses(node, fresh);
        return true;
    }
    auto counting = db.db().prepare("SELECT COUNT(*) FROM peers WHERE introduced_by = ?1");
    counting.bind(1, std::span<const std::uint8_t>(reporter));
    counting.step();
    // With a cap of 100, a reporter with 99 rows may add one more and one with 100 may not.
    if (counting.u64(0) >= reporter_cap) return false;
    // Keeps the head of the list: of 20 addresses, the first 16 are stored.
    std::vector<types::SocketAddr> kept(addresses.begin(),
                                        addresses.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(addresses.size(), kMaxAddressesPerNode)));
    db.upsert_peer(node, kept, reporter);
    return true;
}

std::uint64_t trim_reported_share(storage::Storage& db, ReportedShare share, const types::NodeId& reporter,
                                  std::size_t cap) {
    auto sql = sql_for(share);
    std::span<const std::uint8_t> key(reporter);
    auto counting = db.db().prepare(sql.count);
    counting.bind(1, key);
    counting.step();
    // Exactly `cap` rows is still within bounds, so the delete runs only from cap + 1 upwards.
    if (counting.u64(0) <= cap) return 0;
    auto trimming = db.db().prepare(sql.trim);
    trimming.bind(1, key);
    trimming.bind(2, static_cast<std::uint64_t>(cap));
    return static_cast<std::uint64_t>(trimming.exec());
}

}  // namespace nimbrel::connection
