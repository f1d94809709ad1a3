// Follows, the names followed nodes and authors show, and the recent peers.
#include "nimbrel/node/follow.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/read_snapshot.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

asio::awaitable<void> follow(Node& node, types::NodeId target) {
    connection::ConnHandle handle = node.network->conn_handle;
    auto asking = handle.is_connected(target);
    const bool connected = co_await std::move(asking);

    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    db->add_follow(target);
    types::SocialRouteEntry route;
    route.node_id = target;
    if (auto record = db->get_peer_record(target)) route.addresses = record->addresses;
    route.peer_addresses = db->build_peer_addresses_for(target);
    route.relation = types::SocialRelation::Follow;
    route.status = connected ? types::SocialStatus::Online : types::SocialStatus::Disconnected;
    route.last_connected_ms = 0;
    route.last_seen_ms = static_cast<std::int64_t>(node.clock->now_ms());
    route.reach_method = types::ReachMethod::Direct;
    try {
        route.preferred_tree = db->build_preferred_tree_for(target);
    } catch (const std::exception&) {
        route.preferred_tree.clear();
    }
    db->upsert_social_route(route);
}

asio::awaitable<std::vector<types::NodeId>> list_follows(Node& node) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    co_return db->list_follows();
}

asio::awaitable<std::vector<types::PeerRecord>> list_peer_records(Node& node) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    co_return db->list_peer_records();
}

asio::awaitable<std::optional<std::string>> get_display_name(Node& node, types::NodeId target) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    auto name = db->get_display_name(target);
    // A node followed by its network id is named by its persona's profile.
    if (!name) {
        if (auto persona = storage::get_followed_persona(db->db(), target)) name = db->get_display_name(*persona);
    }
    co_return name;
}

namespace {

std::optional<storage::DisplayInfo> shown_to_any(storage::Storage& db, const std::vector<types::NodeId>& viewers,
                                                 const types::NodeId& author) {
    // The storage answers with the public profile when a viewer sees no
    // circle profile, so a circle profile is looked for under every own id
    // before the public one stands in.
    std::optional<storage::DisplayInfo> fallback;
    for (const auto& viewer : viewers) {
        auto shown = db.resolve_display_for_peer(author, viewer);
        if (shown.display_name.empty()) continue;
        auto profile = db.get_profile(author);
        const bool is_public = profile && profile->public_visible &&
                               shown == storage::DisplayInfo{profile->display_name, profile->bio, profile->avatar_cid};
        if (!is_public) return shown;
        if (!fallback) fallback = std::move(shown);
    }
    return fallback;
}

std::vector<types::NodeId> viewers_of(storage::Storage& db, const Node& node) {
    std::vector<types::NodeId> viewers{node.node_id};
    for (auto& p : db.list_posting_identities()) {
        crypto::wipe(p.secret_seed);
        if (p.node_id != node.node_id) viewers.push_back(p.node_id);
    }
    return viewers;
}

std::optional<storage::DisplayInfo> shown_to_viewers(storage::Storage& db, const std::vector<types::NodeId>& viewers,
                                                     const types::NodeId& author) {
    // An own id shows this node what it shows everyone.
    const bool own = std::find(viewers.begin(), viewers.end(), author) != viewers.end();
    auto shown = shown_to_any(db, own ? std::vector<types::NodeId>{author} : viewers, author);
    if (!shown) {
        if (auto persona = storage::get_followed_persona(db.db(), author)) shown = shown_to_any(db, viewers, *persona);
    }
    return shown;
}

}  // namespace

asio::awaitable<std::optional<storage::DisplayInfo>> resolve_display_name(Node& node, types::NodeId author) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    co_return shown_to_viewers(*db, viewers_of(*db, node), author);
}

namespace {

template <class Id>
std::optional<Id> id_column(const storage::Stmt& st, int col) {
    if (st.type(col) != SQLITE_BLOB || st.blob_view(col).size() != Id{}.size()) return std::nullopt;
    Id id{};
    std::copy(st.blob_view(col).begin(), st.blob_view(col).end(), id.begin());
    return id;
}

// What decides the names of many authors, each read in one pass: the public
// profiles, the authors of circle profiles and the recorded personas of
// followed nodes.
class NameSources {
public:
    explicit NameSources(storage::Storage& db) {
        auto profiles = db.db().prepare(
            "SELECT node_id, display_name, bio, updated_at, anchors, public_visible, avatar_cid FROM profiles");
        while (profiles.step()) {
            const auto id = id_column<types::NodeId>(profiles, 0);
            if (!id) continue;  // no lookup by id finds it
            Public row;
            try {
                // The columns get_profile reads strictly: one it fails on
                // fails the lookup there, and so here.
                row.info.emplace(storage::DisplayInfo{profiles.text(1), profiles.text(2),
                                                      id_column<types::BlobId>(profiles, 6)});
                (void)profiles.u64(3);
                (void)profiles.text(4);
            } catch (const std::exception&) {
                row.info.reset();
            }
            row.visible = profiles.type(5) != SQLITE_INTEGER || profiles.int64(5) != 0;
            public_[*id] = std::move(row);
        }
        auto authors = db.db().prepare("SELECT DISTINCT author FROM circle_profiles");
        while (authors.step()) {
            if (const auto id = id_column<types::NodeId>(authors, 0)) circle_authors_.insert(*id);
        }
        auto personas = db.db().prepare(
            "SELECT fp.node_id, fp.persona_id FROM followed_personas fp JOIN follows f ON f.node_id = fp.node_id");
        while (personas.step()) {
            const auto node = id_column<types::NodeId>(personas, 0);
            const auto persona = id_column<types::NodeId>(personas, 1);
            if (node && persona) personas_[*node] = *persona;
        }
    }

    // The name of an author without circle profiles, and of its persona when
    // it shows none, as the walk over every viewer finds it (each viewer is
    // shown the public profile); false when the walk must answer.
    bool answer(const types::NodeId& author, std::optional<storage::DisplayInfo>& shown) const {
        shown.reset();
        Outcome outcome = public_name(author, shown);
        if (outcome == Outcome::none) {
            if (auto it = personas_.find(author); it != personas_.end()) outcome = public_name(it->second, shown);
        }
        return outcome != Outcome::walk;
    }

private:
    struct Public {
        std::optional<storage::DisplayInfo> info;  // none: the row does not read
        bool visible = true;
    };
    enum class Outcome { named, none, failed, walk };

    Outcome public_name(const types::NodeId& id, std::optional<storage::DisplayInfo>& shown) const {
        if (circle_authors_.count(id)) return Outcome::walk;
        auto it = public_.find(id);
        if (it == public_.end()) return Outcome::none;
        // A lookup that fails names nobody, as resolve_display_name's failure.
        if (!it->second.info) return Outcome::failed;
        if (!it->second.visible || it->second.info->display_name.empty()) return Outcome::none;
        shown = it->second.info;
        return Outcome::named;
    }

    std::unordered_map<types::NodeId, Public, storage::NodeIdHash> public_;
    std::unordered_set<types::NodeId, storage::NodeIdHash> circle_authors_;
    std::unordered_map<types::NodeId, types::NodeId, storage::NodeIdHash> personas_;
};

}  // namespace

asio::awaitable<std::vector<std::optional<storage::DisplayInfo>>> resolve_display_names(
    Node& node, std::vector<types::NodeId> authors) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    // One snapshot and the sources read once; an author with a circle
    // profile (or whose persona has one) is walked viewer by viewer as
    // resolve_display_name walks it.
    co_return storage::in_read_snapshot(db->db(), [&] {
        const auto viewers = viewers_of(*db, node);
        const NameSources sources(*db);
        std::vector<std::optional<storage::DisplayInfo>> out;
        out.reserve(authors.size());
        for (const auto& author : authors) {
            std::optional<storage::DisplayInfo> shown;
            if (!sources.answer(author, shown)) {
                try {
                    shown = shown_to_viewers(*db, viewers, author);
                } catch (const std::exception&) {
                    shown.reset();
                }
            }
            out.push_back(std::move(shown));
        }
        return out;
    });
}

asio::awaitable<std::vector<std::optional<storage::DisplayInfo>>> resolve_display_names_each(
    Node& node, std::vector<types::NodeId> authors) {
    std::vector<std::optional<storage::DisplayInfo>> out(authors.size());
    try {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        storage::in_read_snapshot(db->db(), [&] {
            const auto viewers = viewers_of(*db, node);
            for (std::size_t i = 0; i < authors.size(); ++i) {
                try {
                    out[i] = shown_to_viewers(*db, viewers, authors[i]);
                } catch (const std::exception&) {
                    out[i].reset();
                }
            }
        });
    } catch (const std::exception&) {
        // The own ids did not read: nobody is named.
    }
    co_return out;
}

std::vector<types::NodeId> recent_peers_of(const std::vector<connection::ConnectionInfo>& links,
                                           const types::NodeId& own) {
    std::vector<types::NodeId> near;
    std::vector<types::NodeId> wide;
    for (const auto& link : links) {
        if (link.node_id == own) continue;
        (link.slot_kind == types::PeerSlotKind::Wide ? wide : near).push_back(link.node_id);
    }
    near.insert(near.end(), wide.begin(), wide.end());
    if (near.size() > kRecentPeers) near.resize(kRecentPeers);
    return near;
}

asio::awaitable<std::vector<types::NodeId>> current_recent_peers(Node& node) {
    auto listing = network::connection_info(*node.network);
    const auto links = co_await std::move(listing);
    co_return recent_peers_of(links, node.node_id);
}

}  // namespace nimbrel::node
