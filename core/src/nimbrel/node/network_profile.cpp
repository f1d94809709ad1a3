/*
 * Reads and rewrites the profile row kept under the node's network id. Both setters follow one
 * path: take the time, ask for the recent peers, rebuild the whole profile from the stored row,
 * replace the one field being changed, store it and then push it. The store comes before the push,
 * so a database error means peers are not told of a change that was not kept.
 */
#include "nimbrel/node/network_profile.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "nimbrel/network/push.hpp"
#include "nimbrel/node/follow.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// The stored row's name, bio, avatar and flag (the defaults of a node that
// has none yet), the given time, recent peers and the preferred peers as
// stored now (none when they cannot be read). The anchors are the caller's.
types::PublicProfile kept_profile(storage::Storage& db, const Node& node, std::uint64_t now,
                                  std::vector<types::NodeId> recent) {
    types::PublicProfile profile;
    profile.node_id = node.node_id;
    // Without a row the fields keep the defaults of PublicProfile, so the first change creates a
    // complete profile.
    if (auto stored = db.get_profile(node.node_id)) {
        profile.display_name = std::move(stored->display_name);
        profile.bio = std::move(stored->bio);
        profile.public_visible = stored->public_visible;
        profile.avatar_cid = stored->avatar_cid;
    }
    profile.updated_at = now;
    profile.recent_peers = std::move(recent);
    try {
        profile.preferred_peers = db.list_preferred_peers();
    } catch (const std::exception&) {
        profile.preferred_peers.clear();
    }
    return profile;
}

}  // namespace

asio::awaitable<bool> get_public_visible(Node& node) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    auto stored = db->get_profile(node.node_id);
    co_return stored ? stored->public_visible : true;
}

asio::awaitable<void> set_public_visible(Node& node, bool visible) {
    const std::uint64_t now = node.clock->now_ms();
    // The mesh is asked before a connection is taken.
    auto collecting = current_recent_peers(node);
    auto recent = co_await std::move(collecting);
    types::PublicProfile profile;
    {
        // The block gives the connection back before the push, which waits on the network.
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        profile = kept_profile(*db, node, now, std::move(recent));
        // kept_profile leaves the anchors empty and the row is written whole, so without this read
        // a change of the flag would erase them.
        profile.anchors = db->get_peer_anchors(node.node_id);
        // Set after kept_profile, which has just filled in the old flag.
        profile.public_visible = visible;
        db->store_profile(profile);
    }
    auto pushing = network::push_profile(*node.network, std::move(profile));
    co_await std::move(pushing);
}

asio::awaitable<types::PublicProfile> set_anchors(Node& node, std::vector<types::NodeId> anchors) {
    const std::uint64_t now = node.clock->now_ms();
    // Collected before the connection is taken, as in set_public_visible.
    auto collecting = current_recent_peers(node);
    auto recent = co_await std::move(collecting);
    types::PublicProfile profile;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        profile = kept_profile(*db, node, now, std::move(recent));
        // Replaces the list outright; an empty one removes all anchors.
        profile.anchors = std::move(anchors);
        db->store_profile(profile);
    }
    // Passed without a move, because the profile is still returned below.
    auto pushing = network::push_profile(*node.network, profile);
    const std::size_t pushed = co_await std::move(pushing);
    if (pushed > 0) log()->info("Pushed anchor update to peers pushed={}", pushed);
    co_return profile;
}

}  // namespace nimbrel::node
