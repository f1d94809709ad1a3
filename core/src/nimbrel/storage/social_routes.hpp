// Social routes (`social_routes`): how to reach each followed node (its own
// addresses, nearby peers with theirs, status, times, reach method and
// preferred tree), with the builders that derive routes from the follows,
// profiles and peer records. Upserts never move a route's times backwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/net_types.hpp"

namespace nimbrel::storage {

// Maps one row of the nine route columns in table order.
SocialRouteEntry row_to_social_route(const Stmt& row);

// The `peer_addresses` column forms.
std::string peer_addresses_json(const std::vector<PeerWithAddress>& peers);
std::vector<PeerWithAddress> read_peer_addresses(std::string_view json);

inline constexpr std::size_t kRoutePeerAddressesMax = 10;

class RouteStore {
public:
    explicit RouteStore(Db& db) : db_(db) {}

    void upsert_social_route(const SocialRouteEntry& route);
    std::optional<SocialRouteEntry> get_social_route(const NodeId& node_id);
    bool has_social_route(const NodeId& node_id);
    std::vector<SocialRouteEntry> list_social_routes();
    // Operations that use "now" read the connection's clock; the overloads
    // taking now_ms let a caller that already holds the time pass it.
    std::vector<SocialRouteEntry> list_stale_social_routes(std::uint64_t max_age_ms) {
        return list_stale_social_routes(max_age_ms, db_.now_ms());
    }
    std::vector<SocialRouteEntry> list_stale_social_routes(std::uint64_t max_age_ms, std::uint64_t now_ms);
    void remove_social_route(const NodeId& node_id);
    void set_social_route_status(const NodeId& node_id, SocialStatus status);
    void touch_social_route_connect(const NodeId& node_id, const std::vector<SocketAddr>& addresses,
                                    ReachMethod reach_method) {
        touch_social_route_connect(node_id, addresses, reach_method, db_.now_ms());
    }
    void touch_social_route_connect(const NodeId& node_id, const std::vector<SocketAddr>& addresses,
                                    ReachMethod reach_method, std::uint64_t now_ms);
    void update_social_route_address(const NodeId& node_id, const std::string& address) {
        update_social_route_address(node_id, address, db_.now_ms());
    }
    void update_social_route_address(const NodeId& node_id, const std::string& address, std::uint64_t now_ms);
    void update_social_route_peer_addrs(const NodeId& node_id, const std::vector<PeerWithAddress>& peers) {
        update_social_route_peer_addrs(node_id, peers, db_.now_ms());
    }
    void update_social_route_peer_addrs(const NodeId& node_id, const std::vector<PeerWithAddress>& peers,
                                        std::uint64_t now_ms);
    void update_social_route_preferred_tree(const NodeId& node_id, const std::vector<NodeId>& tree);

    std::vector<PeerWithAddress> build_peer_addresses_for(const NodeId& node_id);
    std::vector<NodeId> build_preferred_tree_for(const NodeId& node_id);
    std::uint64_t rebuild_social_routes() { return rebuild_social_routes(db_.now_ms()); }
    std::uint64_t rebuild_social_routes(std::uint64_t now_ms);

private:
    std::vector<SocialRouteEntry> list_routes(std::string_view sql, const std::int64_t* cutoff);


    Db& db_;
};

}  // namespace nimbrel::storage
