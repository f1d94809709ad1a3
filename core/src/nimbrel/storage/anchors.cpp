/*
 * Keeps peer bookkeeping in SQLite, with the operations preparing their statements on the shared
 * connection `db_` as they run. Four private helpers carry the repeated shapes: one writes an id
 * with a time, one reads a column of ids, one asks whether a row is newer than a cut-off, and one
 * deletes rows older than a cut-off. Their callers supply the whole SQL text, so its parameter
 * numbers must match the helper's bind order. Nothing here expires by itself: a cooldown row past
 * its window merely stops counting, and stays until a prune is called.
 */
#include "nimbrel/storage/anchors.hpp"

#include <sqlite3.h>

namespace nimbrel::storage {

void AnchorStore::upsert_known_anchor(const NodeId& node_id, const std::vector<SocketAddr>& addresses,
                                      std::uint64_t now_ms) {
    // One transaction: a contact whose prune failed must not leave a sixth anchor behind.
    db_.transaction([&] {
        // ON CONFLICT needs a unique key on node_id. A first contact starts at 1; each later one
        // adds 1 and overwrites the address list rather than merging it.
        auto s = db_.prepare(
            "INSERT INTO known_anchors (node_id, addresses, last_seen_ms, success_count) VALUES (?1, ?2, ?3, 1) "
            "ON CONFLICT(node_id) DO UPDATE SET addresses = excluded.addresses, "
            "last_seen_ms = excluded.last_seen_ms, success_count = known_anchors.success_count + 1");
        s.bind_all(node_id, net::address_list_json(addresses), now_ms);
        s.exec();
        // Runs after the insert so that the new row is part of the count.
        prune_known_anchors(kKnownAnchorsKept);
    });
}

// Deletes the surplus over `keep`, weakest first: fewest successes, then the oldest last_seen_ms
// among equals. With 7 rows and keep 5, excess is 2 and two rows go.
std::uint64_t AnchorStore::prune_known_anchors(std::uint64_t keep) {
    std::int64_t count = 0;
    {
        auto s = db_.prepare("SELECT COUNT(*) FROM known_anchors");
        s.step();
        count = s.int64(0);
    }
    // Must come before the subtraction below, which is unsigned and would wrap if count were under
    // keep.
    if (count <= 0 || static_cast<std::uint64_t>(count) <= keep) return 0;
    auto excess = static_cast<std::uint64_t>(count) - keep;
    auto s = db_.prepare(
        "DELETE FROM known_anchors WHERE rowid IN (SELECT rowid FROM known_anchors "
        "ORDER BY success_count ASC, last_seen_ms ASC LIMIT ?1)");
    s.bind(1, excess);
    s.exec();
    return excess;
}

// The literal 5 equals kKnownAnchorsKept; raising the constant alone would still list five.
std::vector<std::pair<NodeId, std::vector<SocketAddr>>> AnchorStore::list_known_anchors() {
    std::vector<std::pair<NodeId, std::vector<SocketAddr>>> out;
    auto s = db_.prepare("SELECT node_id, addresses FROM known_anchors ORDER BY success_count DESC LIMIT 5");
    while (s.step()) {
        auto id = net::read_node_id(s, 0);
        // An address column that is not text gives an empty list; the anchor itself is still
        // returned.
        auto addresses = s.type(1) == SQLITE_TEXT ? net::read_address_list(s.text(1)) : std::vector<SocketAddr>{};
        out.emplace_back(id, std::move(addresses));
    }
    return out;
}

// The statement must take the id as ?1 and the time as ?2.
void AnchorStore::stamp(std::string_view sql, const NodeId& id, std::uint64_t now_ms) {
    auto s = db_.prepare(sql);
    s.bind_all(id, now_ms);
    s.exec();
}

// A null key binds nothing, so it suits only SQL without parameters; SQLite reads an unbound ?1 as
// NULL, and an equality test on it matches no row.
std::vector<NodeId> AnchorStore::read_ids(std::string_view sql, const NodeId* key) {
    std::vector<NodeId> out;
    auto s = db_.prepare(sql);
    if (key) s.bind(1, *key);
    while (s.step()) out.push_back(net::read_node_id(s, 0));
    return out;
}

// Expects a COUNT(*) query, which yields a row even when nothing matches, so the result of step()
// needs no check.
bool AnchorStore::in_window(std::string_view sql, const NodeId& target, std::int64_t cutoff) {
    auto s = db_.prepare(sql);
    s.bind_all(target, cutoff);
    s.step();
    return s.int64(0) > 0;
}

// The cut-off itself survives: with cutoff 7000, a row stamped 6999 is deleted and one stamped
// 7000 stays.
std::uint64_t AnchorStore::delete_before(std::string_view sql, std::int64_t cutoff) {
    auto s = db_.prepare(sql);
    s.bind(1, cutoff);
    return static_cast<std::uint64_t>(s.exec());
}

void AnchorStore::add_preferred_peer(const NodeId& node_id, std::uint64_t now_ms) {
    stamp("INSERT OR REPLACE INTO preferred_peers (node_id, agreed_at) VALUES (?1, ?2)", node_id, now_ms);
}

void AnchorStore::remove_preferred_peer(const NodeId& node_id) {
    auto s = db_.prepare("DELETE FROM preferred_peers WHERE node_id = ?1");
    s.bind(1, node_id);
    s.exec();
}

bool AnchorStore::is_preferred_peer(const NodeId& node_id) {
    auto s = db_.prepare("SELECT COUNT(*) FROM preferred_peers WHERE node_id = ?1");
    s.bind(1, node_id);
    s.step();
    return s.int64(0) > 0;
}

std::vector<NodeId> AnchorStore::list_preferred_peers() {
    return read_ids("SELECT node_id FROM preferred_peers ORDER BY agreed_at DESC", nullptr);
}

std::uint64_t AnchorStore::count_preferred_peers() {
    auto s = db_.prepare("SELECT COUNT(*) FROM preferred_peers");
    s.step();
    return s.u64(0);
}

void AnchorStore::add_reconnect_watcher(const NodeId& target, const NodeId& watcher, std::uint64_t now_ms) {
    auto s = db_.prepare(
        "INSERT OR REPLACE INTO reconnect_watchers (target_node_id, watcher_node_id, added_at) VALUES (?1, ?2, ?3)");
    s.bind_all(target, watcher, now_ms);
    s.exec();
}

std::vector<NodeId> AnchorStore::get_reconnect_watchers(const NodeId& target) {
    return read_ids("SELECT watcher_node_id FROM reconnect_watchers WHERE target_node_id = ?1", &target);
}

void AnchorStore::clear_reconnect_watchers(const NodeId& target) {
    auto s = db_.prepare("DELETE FROM reconnect_watchers WHERE target_node_id = ?1");
    s.bind(1, target);
    s.exec();
}

std::uint64_t AnchorStore::prune_stale_watchers(std::uint64_t max_age_ms, std::uint64_t now_ms) {
    return delete_before("DELETE FROM reconnect_watchers WHERE added_at < ?1", net::cutoff_ms(now_ms, max_age_ms));
}

// A miss stamped exactly at the cut-off no longer counts as cooling down.
bool AnchorStore::is_worm_cooldown(const NodeId& target, std::uint64_t window_ms, std::uint64_t now_ms) {
    return in_window("SELECT COUNT(*) FROM worm_cooldowns WHERE target_id = ?1 AND failed_at > ?2", target,
                     net::cutoff_ms(now_ms, window_ms));
}

// Keeps one row per target; a repeated miss moves failed_at forward and so restarts the window.
void AnchorStore::record_worm_miss(const NodeId& target, std::uint64_t now_ms) {
    stamp("INSERT INTO worm_cooldowns (target_id, failed_at) VALUES (?1, ?2) "
          "ON CONFLICT(target_id) DO UPDATE SET failed_at = excluded.failed_at",
          target, now_ms);
}

std::uint64_t AnchorStore::prune_worm_cooldowns(std::uint64_t max_age_ms, std::uint64_t now_ms) {
    return delete_before("DELETE FROM worm_cooldowns WHERE failed_at < ?1", net::cutoff_ms(now_ms, max_age_ms));
}

bool AnchorStore::is_relay_cooldown(const NodeId& target, std::uint64_t window_ms, std::uint64_t now_ms) {
    return in_window("SELECT COUNT(*) FROM relay_cooldowns WHERE target_id = ?1 AND failed_at > ?2", target,
                     net::cutoff_ms(now_ms, window_ms));
}

// Same upsert as for worm misses but in its own table, so neither cooldown affects the other.
void AnchorStore::record_relay_miss(const NodeId& target, std::uint64_t now_ms) {
    stamp("INSERT INTO relay_cooldowns (target_id, failed_at) VALUES (?1, ?2) "
          "ON CONFLICT(target_id) DO UPDATE SET failed_at = excluded.failed_at",
          target, now_ms);
}

}  // namespace nimbrel::storage
