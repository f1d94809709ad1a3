// What a node shows this installation (resolve_display), and the peers
// another node introduced that this node does not follow yet
// (suggested_peers). Both read the local database only.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/engagement/names.hpp"
#include "commands/ids.hpp"
#include "nimbrel/node/follow.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/util/address_text.hpp"
#include "records/people.hpp"

namespace nimbrel::desktop::commands::people {

namespace asio = boost::asio;

namespace {

// Hash for the set of followed ids in suggested_peers. It takes only the leading bytes of the id,
// as many as a size_t holds; ids that share them land in one bucket and are told apart by the
// set's equality test.
struct IdHash {
    std::size_t operator()(const types::NodeId& id) const noexcept {
        std::size_t h = 0;
        // Folds the bytes in with the first one highest: with an 8-byte size_t, an id starting 00
        // 00 00 00 00 00 01 02 gives 1 * 256 + 2 = 258.
        for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | id[i];
        return h;
    }
};

asio::awaitable<records::DisplayResolution> resolve_display(NodeHandle& state, std::string node_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const types::NodeId id = parse_node_id(node_id_hex);
    auto resolving = node::resolve_display_name(*node, id);
    auto shown = co_await std::move(resolving);
    records::DisplayResolution out;
    // When nothing resolves, the record goes back with its initial values instead of an error.
    if (shown) {
        out.avatar_cid = shown->avatar_cid;
        out.bio = std::move(shown->bio);
        out.display_name = std::move(shown->display_name);
    }
    co_return out;
}

asio::awaitable<std::vector<records::SuggestedPeerDto>> suggested_peers(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto reading = node::list_peer_records(*node);
    const auto peers = co_await std::move(reading);
    auto listing = node::list_follows(*node);
    const auto follows = co_await std::move(listing);
    // Built once so that each peer below costs one lookup, not a walk through all follows. It is a
    // copy: a follow made while the names are being awaited does not change this answer.
    const std::unordered_set<types::NodeId, IdHash> followed(follows.begin(), follows.end());

    std::vector<records::SuggestedPeerDto> out;
    for (const auto& peer : peers) {
        // Of A (introduced), B (no introducer) and C (introduced, already followed) only A is
        // kept. The introducer test also guards the dereference of introduced_by further down.
        if (!peer.introduced_by || followed.contains(peer.node_id)) continue;
        records::SuggestedPeerDto dto;
        dto.node_id = peer.node_id;
        auto naming = author_name(*node, peer.node_id);
        dto.display_name = co_await std::move(naming);
        for (const auto& a : peer.addresses) dto.addresses.push_back(util::socket_address_text(a));
        auto introducer = author_name(*node, *peer.introduced_by);
        dto.introduced_by_name = co_await std::move(introducer);
        dto.is_anchor = peer.is_anchor;
        out.push_back(std::move(dto));
    }
    co_return out;
}

const Linked bound_resolve_display("resolve_display", &resolve_display);
const Linked bound_suggested_peers("suggested_peers", &suggested_peers);

}  // namespace

}  // namespace nimbrel::desktop::commands::people
