// The diagnostics' listings and counts: anchor peers, known anchors, mesh
// connections, social routes, the replica counts of this installation's
// own posts, and the network summary. Each answers its source in the
// source's order, unfiltered; a display name that cannot be read is null
// and never fails a listing. Sessions are never listed or counted.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/binder.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/follow.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/address_text.hpp"
#include "records/network.hpp"
#include "records/people.hpp"

namespace nimbrel::desktop::commands {

namespace {

namespace asio = boost::asio;
using types::NodeId;

// A replica confirmation counts for an hour.
constexpr std::uint64_t kReplicaMaxAgeMs = 3'600'000;

std::vector<std::string> texts(const std::vector<types::SocketAddr>& addresses) {
    std::vector<std::string> out;
    out.reserve(addresses.size());
    for (const auto& a : addresses) out.push_back(util::socket_address_text(a));
    return out;
}

// The profile row's name as stored ("" stays ""), null without a row or on failure.
asio::awaitable<std::optional<std::string>> stored_name(node::Node& node, NodeId id) {
    try {
        auto asking = node::get_display_name(node, id);
        co_return co_await std::move(asking);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// The name the peer shows this node; null when empty or on failure.
asio::awaitable<std::optional<std::string>> shown_name(node::Node& node, NodeId id) {
    try {
        auto asking = node::resolve_display_name(node, id);
        auto shown = co_await std::move(asking);
        if (shown && !shown->display_name.empty()) co_return shown->display_name;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

template <class T, class Read>
asio::awaitable<T> read_db(node::Node& node, Read read) {
    auto borrowing = node.storage->get();
    auto db = co_await std::move(borrowing);
    co_return read(*db);
}

asio::awaitable<std::vector<records::PeerDto>> list_anchor_peers(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto reading = read_db<std::vector<types::PeerRecord>>(
        *node, [](storage::Storage& db) { return db.list_anchor_peers(); });
    const auto rows = co_await std::move(reading);
    connection::ConnHandle conn = node->network->conn_handle;
    std::vector<records::PeerDto> out;
    for (const auto& row : rows) {
        records::PeerDto dto;
        dto.node_id = row.node_id;
        auto naming = stored_name(*node, row.node_id);
        dto.display_name = co_await std::move(naming);
        dto.addresses = texts(row.addresses);
        if (row.introduced_by) dto.introduced_by = types::id_to_hex(*row.introduced_by);
        dto.is_anchor = row.is_anchor;
        dto.last_seen = static_cast<std::uint64_t>(row.last_seen);
        dto.reach = "";
        auto asking = conn.is_connected(row.node_id);
        dto.is_online = co_await std::move(asking);
        dto.last_activity_ms = dto.last_seen;
        out.push_back(std::move(dto));
    }
    co_return out;
}

asio::awaitable<std::vector<records::KnownAnchorDto>> list_known_anchors(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    using Rows = std::vector<std::pair<NodeId, std::vector<types::SocketAddr>>>;
    auto reading = read_db<Rows>(*node, [](storage::Storage& db) { return db.list_known_anchors(); });
    const Rows rows = co_await std::move(reading);
    std::vector<records::KnownAnchorDto> out;
    for (const auto& row : rows) {
        records::KnownAnchorDto dto;
        dto.node_id = row.first;
        auto naming = stored_name(*node, row.first);
        dto.display_name = co_await std::move(naming);
        dto.addresses = texts(row.second);
        out.push_back(std::move(dto));
    }
    co_return out;
}

asio::awaitable<std::vector<records::ConnectionDto>> list_connections(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    connection::ConnHandle conn = node->network->conn_handle;
    auto asking = conn.connection_info();
    const auto links = co_await std::move(asking);
    std::vector<records::ConnectionDto> out;
    for (const auto& link : links) {
        records::ConnectionDto dto;
        dto.node_id = link.node_id;
        auto naming = stored_name(*node, link.node_id);
        dto.display_name = co_await std::move(naming);
        dto.slot_kind = link.slot_kind;
        dto.connected_at = link.connected_at_ms;
        out.push_back(std::move(dto));
    }
    co_return out;
}

asio::awaitable<std::vector<records::SocialRouteDto>> list_social_routes(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto reading = read_db<std::vector<types::SocialRouteEntry>>(
        *node, [](storage::Storage& db) { return db.list_social_routes(); });
    const auto rows = co_await std::move(reading);
    std::vector<records::SocialRouteDto> out;
    for (const auto& row : rows) {
        records::SocialRouteDto dto;
        dto.node_id = row.node_id;
        auto naming = shown_name(*node, row.node_id);
        dto.display_name = co_await std::move(naming);
        dto.addresses = texts(row.addresses);
        dto.peer_count = row.peer_addresses.size();
        dto.relation = row.relation;
        dto.status = row.status;
        dto.last_connected_ms = static_cast<std::uint64_t>(row.last_connected_ms);
        dto.last_seen_ms = static_cast<std::uint64_t>(row.last_seen_ms);
        dto.reach_method = row.reach_method;
        out.push_back(std::move(dto));
    }
    co_return out;
}

// The posts of every posting identity of this installation (the default
// one and every persona) count together; the network id writes no posts.
asio::awaitable<records::RedundancyInfoDto> get_redundancy_info(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const NodeId default_posting = node->default_posting_id;
    auto reading = read_db<records::RedundancyInfoDto>(*node, [&](storage::Storage& db) {
        std::vector<NodeId> authors{default_posting};
        for (const auto& p : db.list_posting_identities()) {
            if (std::find(authors.begin(), authors.end(), p.node_id) == authors.end()) authors.push_back(p.node_id);
        }
        records::RedundancyInfoDto sum;
        for (const auto& author : authors) {
            const auto s = db.get_redundancy_summary(author, kReplicaMaxAgeMs);
            sum.total += s.total;
            sum.zero_replicas += s.no_replica;
            sum.one_replica += s.one_replica;
            sum.two_plus_replicas += s.two_or_more;
        }
        return sum;
    });
    co_return co_await std::move(reading);
}

asio::awaitable<records::NetworkSummaryDto> get_network_summary(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    network::Network& net = *node->network;
    connection::ConnHandle conn = net.conn_handle;
    auto asking = conn.connection_info();
    const auto links = co_await std::move(asking);
    records::NetworkSummaryDto out;
    for (const auto& link : links) {
        switch (link.slot_kind) {
            case types::PeerSlotKind::Preferred: ++out.preferred_count; break;
            case types::PeerSlotKind::Local: ++out.local_count; break;
            default: ++out.wide_count; break;
        }
    }
    out.total_connections = links.size();
    {
        auto borrowing = node->storage->get();
        auto db = co_await std::move(borrowing);
        try {
            out.n2_distinct = db->count_distinct_n2();
        } catch (const std::exception&) {
        }
        try {
            out.n3_distinct = db->count_distinct_n3();
        } catch (const std::exception&) {
        }
    }
    out.has_public_v6 = net.has_public_v6;
    out.has_public_v4 = net.is_anchor();
    out.has_upnp = net.upnp_mapping.has_value() || net.upnp_tcp_mapped;
    co_return out;
}

const Linked bound_list_anchor_peers("list_anchor_peers", &list_anchor_peers);
const Linked bound_list_known_anchors("list_known_anchors", &list_known_anchors);
const Linked bound_list_connections("list_connections", &list_connections);
const Linked bound_list_social_routes("list_social_routes", &list_social_routes);
const Linked bound_get_redundancy_info("get_redundancy_info", &get_redundancy_info);
const Linked bound_get_network_summary("get_network_summary", &get_network_summary);

}  // namespace

}  // namespace nimbrel::desktop::commands
