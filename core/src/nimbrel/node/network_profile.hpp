// The network profile: the profile row of this node's network id, which
// carries its anchors, recent and preferred peers and the public-visibility
// flag (never a name the user chose: that is the posting profile's). Each
// change rewrites the row whole and pushes its broadcast form to the mesh.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/profile.hpp"

namespace nimbrel::node {

class Node;

// The flag of the network profile; true when there is no row.
boost::asio::awaitable<bool> get_public_visible(Node& node);

// Rewrites the network profile with `visible`, keeping its name, bio, avatar
// and anchors, and pushes it. Fails on a clock before the epoch or a
// database error of the profile read or write (nothing pushed then).
boost::asio::awaitable<void> set_public_visible(Node& node, bool visible);

// Rewrites the network profile with `anchors` (kept as given), keeping its
// name, bio, avatar and flag, and pushes it; the profile as built.
boost::asio::awaitable<types::PublicProfile> set_anchors(Node& node, std::vector<types::NodeId> anchors);

}  // namespace nimbrel::node
