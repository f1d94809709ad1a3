// The people the node knows: follow_node (the follow, then a first sync in
// the background), list_follows (the followed ids with their peer data and
// whether a link to each is up), list_peers (every stored peer with the
// reach tier it is seen in) and get_stats.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/ids.hpp"
#include "commands/people/auto_sync.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/node/follow.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/address_text.hpp"
#include "records/people.hpp"

namespace nimbrel::desktop::commands::profile {

namespace asio = boost::asio;
using types::NodeId;

namespace {

struct IdHash {
    std::size_t operator()(const NodeId& id) const noexcept {
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof(h); ++i) h = (h << 8) | id[i];
        return h;
    }
};
using IdSet = std::unordered_set<NodeId, IdHash>;

std::vector<std::string> address_texts(const types::PeerRecord& record) {
    std::vector<std::string> out;
    out.reserve(record.addresses.size());
    for (const auto& a : record.addresses) out.push_back(util::socket_address_text(a));
    return out;
}

// A non-empty shown name, else none (also when the lookup fails).
asio::awaitable<std::optional<std::string>> shown_name(node::Node& node, NodeId id) {
    std::optional<std::string> name;
    try {
        auto resolving = node::resolve_display_name(node, id);
        auto shown = co_await std::move(resolving);
        if (shown && !shown->display_name.empty()) name = std::move(shown->display_name);
    } catch (const std::exception&) {
        name.reset();
    }
    co_return name;
}

asio::awaitable<void> follow_node(NodeHandle& state, std::string node_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const NodeId target = parse_node_id(node_id_hex);
    auto following = node::follow(*node, target);
    co_await std::move(following);
    // The first sync runs on the node in force now; nobody waits for it.
    auto regetting = app::get_node(state);
    auto current = co_await std::move(regetting);
    people::spawn_follow_auto_sync(std::move(current), target);
}

asio::awaitable<std::vector<records::PeerDto>> list_follows(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto listing = node::list_follows(*node);
    const auto follows = co_await std::move(listing);
    connection::ConnHandle handle = node->network->conn_handle;
    std::vector<records::PeerDto> out;
    out.reserve(follows.size());
    for (const auto& id : follows) {
        records::PeerDto dto;
        dto.node_id = id;
        auto naming = shown_name(*node, id);
        dto.display_name = co_await std::move(naming);
        std::optional<types::PeerRecord> record;
        try {
            auto borrowing = node->storage->get();
            auto db = co_await std::move(borrowing);
            record = db->get_peer_record(id);
        } catch (const std::exception&) {
            record.reset();
        }
        if (record) {
            dto.addresses = address_texts(*record);
            if (record->introduced_by) dto.introduced_by = types::id_to_hex(*record->introduced_by);
            dto.is_anchor = record->is_anchor;
            dto.last_seen = static_cast<std::uint64_t>(record->last_seen);
        }
        try {
            auto asking = handle.is_connected(id);
            dto.is_online = co_await std::move(asking);
            if (!dto.is_online) {
                auto session = handle.has_session(id);
                dto.is_online = co_await std::move(session);
            }
        } catch (const std::exception&) {
            dto.is_online = false;
        }
        std::optional<std::uint64_t> activity;
        try {
            auto asking = handle.get_peer_last_activity(id);
            auto counter = co_await std::move(asking);
            if (counter && *counter) activity = (*counter)->load();
        } catch (const std::exception&) {
            activity.reset();
        }
        dto.last_activity_ms = activity ? *activity : dto.last_seen;
        out.push_back(std::move(dto));
    }
    co_return out;
}

asio::awaitable<std::vector<records::PeerDto>> list_peers(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto listing = node::list_peer_records(*node);
    const auto peers = co_await std::move(listing);

    IdSet mesh;
    try {
        auto asking = network::connection_info(*node->network);
        const auto links = co_await std::move(asking);
        for (const auto& link : links) mesh.insert(link.node_id);
    } catch (const std::exception&) {
        mesh.clear();
    }
    IdSet n1;
    IdSet n2;
    IdSet n3;
    {
        auto borrowing = node->storage->get();
        auto db = co_await std::move(borrowing);
        try {
            for (const auto& route : db->list_social_routes()) n1.insert(route.node_id);
        } catch (const std::exception&) {
            n1.clear();
        }
        try {
            for (const auto& id : db->build_n2_share()) n2.insert(id);
        } catch (const std::exception&) {
            n2.clear();
        }
        try {
            for (const auto& id : db->list_distinct_n3()) n3.insert(id);
        } catch (const std::exception&) {
            n3.clear();
        }
    }

    // The names of the peers and their introducers in one pass on one
    // connection (the page polls this list), each as a lookup of its own
    // would answer it.
    std::vector<NodeId> named;
    named.reserve(peers.size());
    for (const auto& record : peers) {
        named.push_back(record.node_id);
        if (record.introduced_by) named.push_back(*record.introduced_by);
    }
    std::vector<std::optional<storage::DisplayInfo>> shown;
    try {
        auto resolving = node::resolve_display_names(*node, named);
        shown = co_await std::move(resolving);
    } catch (const std::exception&) {
        shown.assign(named.size(), std::nullopt);
    }
    std::size_t next = 0;
    const auto take_name = [&shown, &next]() -> std::optional<std::string> {
        auto& s = shown[next++];
        if (s && !s->display_name.empty()) return std::move(s->display_name);
        return std::nullopt;
    };

    std::vector<records::PeerDto> out;
    out.reserve(peers.size());
    for (const auto& record : peers) {
        records::PeerDto dto;
        dto.node_id = record.node_id;
        dto.display_name = take_name();
        dto.addresses = address_texts(record);
        if (record.introduced_by) {
            auto name = take_name();
            dto.introduced_by = name ? std::move(*name) : types::id_to_hex(*record.introduced_by).substr(0, 12);
        }
        dto.is_anchor = record.is_anchor;
        dto.last_seen = static_cast<std::uint64_t>(record.last_seen);
        const NodeId& id = record.node_id;
        dto.reach = mesh.count(id) ? "mesh" : n1.count(id) ? "n1" : n2.count(id) ? "n2" : n3.count(id) ? "n3" : "known";
        dto.is_online = mesh.count(id) > 0;
        dto.last_activity_ms = dto.last_seen;
        out.push_back(std::move(dto));
    }
    co_return out;
}

asio::awaitable<records::StatsDto> get_stats(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto borrowing = node->storage->get();
    auto db = co_await std::move(borrowing);
    records::StatsDto stats;
    stats.post_count = db->post_count();
    stats.peer_count = db->list_peers().size();
    stats.follow_count = db->list_follows().size();
    co_return stats;
}

const Linked bound_follow_node("follow_node", &follow_node);
const Linked bound_list_follows("list_follows", &list_follows);
const Linked bound_list_peers("list_peers", &list_peers);
const Linked bound_get_stats("get_stats", &get_stats);

}  // namespace

}  // namespace nimbrel::desktop::commands::profile
