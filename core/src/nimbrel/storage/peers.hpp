// The directory of known peers (`peers`): addresses, first and last seen,
// introducer, anchor and wide marks, and what each peer declared about its
// NAT, HTTP serving, device role and cache pressure. Rows are never deleted.
// The per-peer fact readers never fail; they answer their defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/net_types.hpp"

namespace nimbrel::storage {

// Maps one row of (node_id, addresses, last_seen, introduced_by, is_anchor,
// first_seen) to a record; fails on a wrong id length or storage class.
PeerRecord row_to_peer_record(const Stmt& row);

// The NAT reading rules: the exact texts only, everything else is unknown.
NatType nat_type_from_text(std::string_view text);
NatMapping nat_mapping_from_text(std::string_view text);
NatFiltering nat_filtering_from_text(std::string_view text);

class PeerStore {
public:
    explicit PeerStore(Db& db) : db_(db) {}

    // Writers that stamp "now" read the connection's clock; the overloads
    // taking now_ms let a caller that already holds the time pass it.
    void upsert_peer(const NodeId& node_id, const std::vector<SocketAddr>& addresses,
                     const std::optional<NodeId>& introduced_by) {
        upsert_peer(node_id, addresses, introduced_by, db_.now_ms());
    }
    void upsert_peer(const NodeId& node_id, const std::vector<SocketAddr>& addresses,
                     const std::optional<NodeId>& introduced_by, std::uint64_t now_ms);
    void add_peer(const NodeId& node_id) { add_peer(node_id, db_.now_ms()); }
    void add_peer(const NodeId& node_id, std::uint64_t now_ms);
    void merge_peer_addresses(const NodeId& node_id, const std::vector<SocketAddr>& addresses) {
        merge_peer_addresses(node_id, addresses, db_.now_ms());
    }
    void merge_peer_addresses(const NodeId& node_id, const std::vector<SocketAddr>& addresses,
                              std::uint64_t now_ms);

    void set_peer_anchor(const NodeId& node_id, bool is_anchor);
    void set_wide_peer(const NodeId& node_id, bool is_wide);
    void clear_all_wide_peers();
    void set_peer_nat_type(const NodeId& node_id, NatType nat_type);
    void set_peer_nat_profile(const NodeId& node_id, const NatProfile& profile);
    void set_peer_http_info(const NodeId& node_id, bool http_capable,
                            const std::optional<std::string>& http_addr);
    void set_peer_device_role(const NodeId& node_id, const std::optional<std::string>& device_role,
                              std::optional<std::uint8_t> cache_pressure);

    std::optional<PeerRecord> get_peer_record(const NodeId& node_id);
    std::vector<PeerRecord> list_peer_records();
    std::vector<PeerRecord> list_anchor_peers();
    std::vector<PeerRecord> list_wide_peers();
    std::vector<NodeId> list_peers();
    bool has_peers();

    bool is_peer_anchor(const NodeId& node_id) noexcept;
    NatType get_peer_nat_type(const NodeId& node_id) noexcept;
    NatProfile get_peer_nat_profile(const NodeId& node_id) noexcept;
    std::optional<std::string> get_peer_device_role(const NodeId& node_id) noexcept;
    std::optional<std::uint8_t> get_peer_cache_pressure(const NodeId& node_id) noexcept;
    std::pair<bool, std::optional<std::string>> get_peer_http_info(const NodeId& node_id) noexcept;

private:
    std::vector<PeerRecord> list_records(std::string_view sql);

    Db& db_;
};

}  // namespace nimbrel::storage
