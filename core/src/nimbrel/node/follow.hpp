// Following a node, which also records a social route to it, and the small
// look-ups of the social graph and the connection list that the commands ask
// the node for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/storage/profiles.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::node {

class Node;

inline constexpr std::size_t kRecentPeers = 10;

// A public follow and a route from the node's peer record, its profile's
// recent and preferred peers and whether a mesh link is up now (asked
// before the database is touched).
boost::asio::awaitable<void> follow(Node& node, types::NodeId target);

boost::asio::awaitable<std::vector<types::NodeId>> list_follows(Node& node);
boost::asio::awaitable<std::vector<types::PeerRecord>> list_peer_records(Node& node);
boost::asio::awaitable<std::optional<std::string>> get_display_name(Node& node, types::NodeId target);

// What the author shows this installation, asked as each own id in turn
// (the network id, then every posting identity); none when nothing is shown.
boost::asio::awaitable<std::optional<storage::DisplayInfo>> resolve_display_name(Node& node, types::NodeId author);

// The same for many authors in one read snapshot, the own ids, the public
// profiles, the authors of circle profiles and the recorded personas read
// once each; the answers in the order of `authors`, each what
// resolve_display_name answers (none where that lookup would fail). Fails
// when the own ids or those sources do not read.
boost::asio::awaitable<std::vector<std::optional<storage::DisplayInfo>>> resolve_display_names(
    Node& node, std::vector<types::NodeId> authors);

// The same in one read snapshot, each author on its own: an author whose
// lookup fails answers none and the others keep theirs. Never fails.
boost::asio::awaitable<std::vector<std::optional<storage::DisplayInfo>>> resolve_display_names_each(
    Node& node, std::vector<types::NodeId> authors);

// Up to 10 ids of the current mesh links, preferred and local before wide,
// never this node's own.
boost::asio::awaitable<std::vector<types::NodeId>> current_recent_peers(Node& node);

// The ordering of current_recent_peers over a connection list.
std::vector<types::NodeId> recent_peers_of(const std::vector<connection::ConnectionInfo>& links,
                                           const types::NodeId& own);

}  // namespace nimbrel::node
