// Small network bookkeeping tables: the known anchors (never more than five
// kept, most successful first), peers that agreed to a preferred link,
// reconnect watchers, and the worm and relay cooldowns. Windows and ages are
// the caller's; every cut-off compares strictly.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/net_types.hpp"

namespace nimbrel::storage {

inline constexpr std::uint64_t kKnownAnchorsKept = 5;

class AnchorStore {
public:
    explicit AnchorStore(Db& db) : db_(db) {}

    // Operations that use "now" read the connection's clock; the overloads
    // taking now_ms let a caller that already holds the time pass it.
    void upsert_known_anchor(const NodeId& node_id, const std::vector<SocketAddr>& addresses) {
        upsert_known_anchor(node_id, addresses, db_.now_ms());
    }
    void upsert_known_anchor(const NodeId& node_id, const std::vector<SocketAddr>& addresses,
                             std::uint64_t now_ms);
    std::uint64_t prune_known_anchors(std::uint64_t keep);
    std::vector<std::pair<NodeId, std::vector<SocketAddr>>> list_known_anchors();

    void add_preferred_peer(const NodeId& node_id) { add_preferred_peer(node_id, db_.now_ms()); }
    void add_preferred_peer(const NodeId& node_id, std::uint64_t now_ms);
    void remove_preferred_peer(const NodeId& node_id);
    bool is_preferred_peer(const NodeId& node_id);
    std::vector<NodeId> list_preferred_peers();
    std::uint64_t count_preferred_peers();

    void add_reconnect_watcher(const NodeId& target, const NodeId& watcher) {
        add_reconnect_watcher(target, watcher, db_.now_ms());
    }
    void add_reconnect_watcher(const NodeId& target, const NodeId& watcher, std::uint64_t now_ms);
    std::vector<NodeId> get_reconnect_watchers(const NodeId& target);
    void clear_reconnect_watchers(const NodeId& target);
    std::uint64_t prune_stale_watchers(std::uint64_t max_age_ms) {
        return prune_stale_watchers(max_age_ms, db_.now_ms());
    }
    std::uint64_t prune_stale_watchers(std::uint64_t max_age_ms, std::uint64_t now_ms);

    bool is_worm_cooldown(const NodeId& target, std::uint64_t window_ms) {
        return is_worm_cooldown(target, window_ms, db_.now_ms());
    }
    bool is_worm_cooldown(const NodeId& target, std::uint64_t window_ms, std::uint64_t now_ms);
    void record_worm_miss(const NodeId& target) { record_worm_miss(target, db_.now_ms()); }
    void record_worm_miss(const NodeId& target, std::uint64_t now_ms);
    std::uint64_t prune_worm_cooldowns(std::uint64_t max_age_ms) {
        return prune_worm_cooldowns(max_age_ms, db_.now_ms());
    }
    std::uint64_t prune_worm_cooldowns(std::uint64_t max_age_ms, std::uint64_t now_ms);
    bool is_relay_cooldown(const NodeId& target, std::uint64_t window_ms) {
        return is_relay_cooldown(target, window_ms, db_.now_ms());
    }
    bool is_relay_cooldown(const NodeId& target, std::uint64_t window_ms, std::uint64_t now_ms);
    void record_relay_miss(const NodeId& target) { record_relay_miss(target, db_.now_ms()); }
    void record_relay_miss(const NodeId& target, std::uint64_t now_ms);

private:
    std::vector<NodeId> read_ids(std::string_view sql, const NodeId* key);
    bool in_window(std::string_view sql, const NodeId& target, std::int64_t cutoff);
    void stamp(std::string_view sql, const NodeId& id, std::uint64_t now_ms);
    std::uint64_t delete_before(std::string_view sql, std::int64_t cutoff);

    Db& db_;
};

}  // namespace nimbrel::storage
