/*
 * Stores one route per node in social_routes and derives routes from the follows, profiles and
 * peers tables. Every read goes through row_to_social_route, which relies on one fixed column
 * order, so the SELECT lists and that function have to change together. The narrow updates touch
 * only rows that exist; new rows come from the upsert, which rebuild_social_routes uses for
 * follows that have no route yet. Address lists, peer lists and trees are kept as JSON text, and
 * each write replaces the whole list.
 */
#include "nimbrel/storage/social_routes.hpp"

#include <sqlite3.h>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/peers.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::storage {

namespace {

// Any text other than "online", empty text included, reads as Disconnected, so an unknown status
// never fails the row.
SocialStatus status_from_text(std::string_view text) {
    return text == "online" ? SocialStatus::Online : SocialStatus::Disconnected;
}

// Unknown text falls back to Direct, which is also the column's default in the schema.
ReachMethod reach_method_from_text(std::string_view text) {
    if (text == "referral") return ReachMethod::Referral;
    if (text == "worm") return ReachMethod::Worm;
    if (text == "inbound") return ReachMethod::Inbound;
    return ReachMethod::Direct;
}

// The parts of a profile the builders need; a missing row is nothing.
std::vector<NodeId> recent_peers_of(Db& db, const NodeId& node_id) {
    // Database and parse errors raised as Error count as an empty list here, so one bad profile
    // does not stop rebuild_social_routes. preferred_peers_of lets such errors out, and the
    // rebuild catches them itself.
    try {
        auto s = db.prepare("SELECT recent_peers FROM profiles WHERE node_id = ?1");
        s.bind(1, node_id);
        if (!s.step() || s.type(0) != SQLITE_TEXT) return {};
        return parse_anchors_json(s.text(0));
    } catch (const Error&) {
        return {};
    }
}

// Nothing means there is no profile row; an empty list means the row exists but the column does
// not hold text.
std::optional<std::vector<NodeId>> preferred_peers_of(Db& db, const NodeId& node_id) {
    auto s = db.prepare("SELECT preferred_peers FROM profiles WHERE node_id = ?1");
    s.bind(1, node_id);
    if (!s.step()) return std::nullopt;
    if (s.type(0) != SQLITE_TEXT) return std::vector<NodeId>{};
    return parse_anchors_json(s.text(0));
}

}  // namespace

std::string peer_addresses_json(const std::vector<PeerWithAddress>& peers) { return json::write(peers); }

std::vector<PeerWithAddress> read_peer_addresses(std::string_view text) {
    try {
        return json::read<std::vector<PeerWithAddress>>(text);
    } catch (const Error&) {
        return {};  // a list that does not read whole is no list
    }
}

// Columns are read by position: node_id, addresses, peer_addresses, relation, status,
// last_connected_ms, last_seen_ms, reach_method, preferred_tree. A query passed to list_routes
// must select exactly this order.
SocialRouteEntry row_to_social_route(const Stmt& row) {
    SocialRouteEntry route;
    route.node_id = net::read_node_id(row, 0);
    route.addresses = net::read_address_list(row.text(1));
    route.peer_addresses = read_peer_addresses(row.text(2));
    row.text(3);  // every relation text reads as the one relation
    route.relation = SocialRelation::Follow;
    route.status = status_from_text(row.text(4));
    route.last_connected_ms = row.int64(5);
    route.last_seen_ms = row.int64(6);
    route.reach_method = reach_method_from_text(row.text(7));
    // A value that is not text leaves the tree empty instead of failing the row.
    if (row.type(8) == SQLITE_TEXT) {
        route.preferred_tree = parse_anchors_json(row.text(8));
    }
    return route;
}

// On a conflict the lists, status and reach method are replaced, but the two times only move
// forward. With a stored last_seen_ms of 5000 and an incoming 3000, the row keeps 5000 while still
// taking the incoming addresses. A route built with last_connected_ms 0 therefore cannot wipe out
// a known connection time.
void RouteStore::upsert_social_route(const SocialRouteEntry& route) {
    auto s = db_.prepare(
        "INSERT INTO social_routes (node_id, addresses, peer_addresses, relation, status, last_connected_ms, "
        "last_seen_ms, reach_method, preferred_tree) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(node_id) DO UPDATE SET addresses = ?2, peer_addresses = ?3, relation = ?4, status = ?5, "
        "last_connected_ms = MAX(social_routes.last_connected_ms, ?6), "
        "last_seen_ms = MAX(social_routes.last_seen_ms, ?7), reach_method = ?8, preferred_tree = ?9");
    s.bind(1, route.node_id);
    s.bind(2, net::address_list_json(route.addresses));
    s.bind(3, peer_addresses_json(route.peer_addresses));
    // Writes Follow whatever route.relation holds, which matches the reader, where every relation
    // comes back as Follow.
    s.bind(4, std::string(types::to_text(SocialRelation::Follow)));
    s.bind(5, std::string(types::to_text(route.status)));
    s.bind(6, static_cast<std::int64_t>(route.last_connected_ms));
    s.bind(7, static_cast<std::int64_t>(route.last_seen_ms));
    s.bind(8, std::string(types::to_text(route.reach_method)));
    s.bind(9, node_ids_to_json(route.preferred_tree));
    s.exec();
}

std::optional<SocialRouteEntry> RouteStore::get_social_route(const NodeId& node_id) {
    auto s = db_.prepare(
        "SELECT node_id, addresses, peer_addresses, relation, status, last_connected_ms, last_seen_ms, "
        "reach_method, preferred_tree FROM social_routes WHERE node_id = ?1");
    s.bind(1, node_id);
    if (!s.step()) return std::nullopt;
    return row_to_social_route(s);
}

// Counts without decoding the row, so it still answers when the stored lists would not parse.
bool RouteStore::has_social_route(const NodeId& node_id) {
    auto s = db_.prepare("SELECT COUNT(*) FROM social_routes WHERE node_id = ?1");
    s.bind(1, node_id);
    s.step();
    return s.int64(0) > 0;
}

// A null cutoff means the query has no parameter; otherwise the value is bound as ?1. The pointer
// is used only during the call, so the address of a local is fine.
std::vector<SocialRouteEntry> RouteStore::list_routes(std::string_view sql, const std::int64_t* cutoff) {
    std::vector<SocialRouteEntry> out;
    auto s = db_.prepare(sql);
    if (cutoff) s.bind(1, *cutoff);
    while (s.step()) out.push_back(row_to_social_route(s));
    return out;
}

std::vector<SocialRouteEntry> RouteStore::list_social_routes() {
    return list_routes(
        "SELECT node_id, addresses, peer_addresses, relation, status, last_connected_ms, last_seen_ms, "
        "reach_method, preferred_tree FROM social_routes ORDER BY last_seen_ms DESC",
        nullptr);
}

// The comparison is strict: a route last seen exactly at the cutoff is not yet stale. The longest
// unseen come first, the reverse of list_social_routes.
std::vector<SocialRouteEntry> RouteStore::list_stale_social_routes(std::uint64_t max_age_ms, std::uint64_t now_ms) {
    auto cutoff = net::cutoff_ms(now_ms, max_age_ms);
    return list_routes(
        "SELECT node_id, addresses, peer_addresses, relation, status, last_connected_ms, last_seen_ms, "
        "reach_method, preferred_tree FROM social_routes WHERE last_seen_ms < ?1 ORDER BY last_seen_ms ASC",
        &cutoff);
}

void RouteStore::remove_social_route(const NodeId& node_id) {
    auto s = db_.prepare("DELETE FROM social_routes WHERE node_id = ?1");
    s.bind(1, node_id);
    s.exec();
}

// Changes the status alone. Both times stay as they were, so marking a route disconnected does not
// make it look recently seen.
void RouteStore::set_social_route_status(const NodeId& node_id, SocialStatus status) {
    auto s = db_.prepare("UPDATE social_routes SET status = ?1 WHERE node_id = ?2");
    s.bind(1, std::string(types::to_text(status)));
    s.bind(2, node_id);
    s.exec();
}

// Changes nothing when the node has no route. The single bound ?2 sets both times, and it does so
// directly: unlike the upsert there is no MAX, so an earlier now_ms would move them back. An empty
// address list replaces the stored one as well.
void RouteStore::touch_social_route_connect(const NodeId& node_id, const std::vector<SocketAddr>& addresses,
                                            ReachMethod reach_method, std::uint64_t now_ms) {
    auto s = db_.prepare(
        "UPDATE social_routes SET addresses = ?1, last_connected_ms = ?2, last_seen_ms = ?2, "
        "status = 'online', reach_method = ?3 WHERE node_id = ?4");
    s.bind(1, net::address_list_json(addresses));
    s.bind(2, now_ms);
    s.bind(3, std::string(types::to_text(reach_method)));
    s.bind(4, node_id);
    s.exec();
}

// The given address becomes the whole list; earlier addresses are not kept beside it. The status
// is left alone, so a disconnected route stays disconnected although its last_seen_ms moves.
void RouteStore::update_social_route_address(const NodeId& node_id, const std::string& address,
                                             std::uint64_t now_ms) {
    auto s = db_.prepare("UPDATE social_routes SET addresses = ?1, last_seen_ms = ?2 WHERE node_id = ?3");
    s.bind(1, net::string_array_json({address}));
    s.bind(2, now_ms);
    s.bind(3, node_id);
    s.exec();
}

void RouteStore::update_social_route_peer_addrs(const NodeId& node_id, const std::vector<PeerWithAddress>& peers,
                                                std::uint64_t now_ms) {
    auto s = db_.prepare("UPDATE social_routes SET peer_addresses = ?1, last_seen_ms = ?2 WHERE node_id = ?3");
    s.bind(1, peer_addresses_json(peers));
    s.bind(2, now_ms);
    s.bind(3, node_id);
    s.exec();
}

// Leaves last_seen_ms untouched, so refreshing the tree during a rebuild does not keep an
// otherwise stale route looking fresh.
void RouteStore::update_social_route_preferred_tree(const NodeId& node_id, const std::vector<NodeId>& tree) {
    auto s = db_.prepare("UPDATE social_routes SET preferred_tree = ?1 WHERE node_id = ?2");
    s.bind(1, node_ids_to_json(tree));
    s.bind(2, node_id);
    s.exec();
}

std::vector<PeerWithAddress> RouteStore::build_peer_addresses_for(const NodeId& node_id) {
    auto recent = recent_peers_of(db_, node_id);
    // Keeps the front of the list in its stored order, which also bounds the number of peer
    // lookups below.
    if (recent.size() > kRoutePeerAddressesMax) recent.resize(kRoutePeerAddressesMax);
    PeerStore peers(db_);
    std::vector<PeerWithAddress> out;
    out.reserve(recent.size());
    for (const auto& peer : recent) {
        PeerWithAddress entry;
        entry.n = util::hex_encode(peer);
        // A peer without a record still gets an entry, with its hex id and no addresses, so the
        // result has one entry for each recent peer kept.
        if (auto record = peers.get_peer_record(peer)) {
            for (const auto& address : record->addresses) entry.a.push_back(socket_addr_text(address));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// The tree is the node itself, then its preferred peers, then theirs, and goes no deeper. If A
// prefers B and C, B prefers C and D, and C prefers A, the tree of A is A, B, C, D: the repeated C
// and A are dropped, and the preferences of D are not read. A node without a profile gives just
// its own id.
std::vector<NodeId> RouteStore::build_preferred_tree_for(const NodeId& node_id) {
    // Kept in first-seen order; each id once.
    std::vector<NodeId> tree{node_id};
    NodeIdSet seen{node_id};
    auto add = [&](const NodeId& id) {
        // The insert reports whether the id was new, so the set filters out repeats while the
        // vector keeps the order.
        if (seen.insert(id).second) tree.push_back(id);
    };
    auto preferred = preferred_peers_of(db_, node_id);
    if (!preferred) return tree;
    for (const auto& id : *preferred) add(id);
    // A second pass rather than one nested loop, so that all direct preferences come before any
    // second-level id.
    for (const auto& id : *preferred) {
        if (auto theirs = preferred_peers_of(db_, id)) {
            for (const auto& other : *theirs) add(other);
        }
    }
    return tree;
}

// Returns the number of routes created, not the number visited: with three follows, one of which
// already has a route, the result is 2, and an immediate second run gives 0. Routes whose follow
// is gone are not removed here.
std::uint64_t RouteStore::rebuild_social_routes(std::uint64_t now_ms) {
    // All ids are collected and the query is closed before the loop, which reads other tables and
    // writes routes on the same connection.
    std::vector<NodeId> follows;
    {
        auto s = db_.prepare("SELECT node_id FROM follows");
        while (s.step()) follows.push_back(net::read_node_id(s, 0));
    }
    NodeIdSet unique(follows.begin(), follows.end());
    PeerStore peers(db_);
    std::uint64_t created = 0;
    for (const auto& id : unique) {
        auto record = peers.get_peer_record(id);
        auto peer_addresses = build_peer_addresses_for(id);
        std::vector<NodeId> tree;
        // A tree that cannot be built becomes an empty one, so the remaining follows are still
        // processed. For a route that exists, the empty tree replaces the stored one.
        try {
            tree = build_preferred_tree_for(id);
        } catch (const Error&) {
            tree.clear();
        }
        // An existing route gets only a new tree. Its addresses, status and times come from real
        // contact and must not be overwritten with the starting values below.
        if (has_social_route(id)) {
            update_social_route_preferred_tree(id, tree);
            continue;
        }
        SocialRouteEntry route;
        route.node_id = id;
        if (record) route.addresses = record->addresses;
        route.peer_addresses = std::move(peer_addresses);
        route.relation = SocialRelation::Follow;
        route.status = SocialStatus::Disconnected;
        route.last_connected_ms = 0;
        // A new route counts as seen now although no contact has taken place; with 0 here,
        // list_stale_social_routes would normally pick it up at once. last_connected_ms stays 0
        // until touch_social_route_connect records a connection.
        route.last_seen_ms = static_cast<std::int64_t>(now_ms);
        route.reach_method = ReachMethod::Direct;
        route.preferred_tree = std::move(tree);
        upsert_social_route(route);
        ++created;
    }
    return created;
}

}  // namespace nimbrel::storage
