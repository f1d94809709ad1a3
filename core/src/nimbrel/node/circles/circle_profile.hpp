// This node's profile for one circle: stored plain under the default posting
// identity and, encrypted for the circle's current group key, under the
// network id; pushed to the connected peers; read back.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/profile.hpp"

namespace nimbrel::node {

class Node;

// Checks the circle (its exact name), its group key (one of this
// installation's, else "not admin of circle '{}'" when another's has the
// name, else "no group key for circle '{}'") and its seed before anything
// is written; then writes both rows in one transaction and, with the
// database let go, pushes the update ("Pushed circle profile update to
// peers" when someone got it). The push never fails the update.
boost::asio::awaitable<types::CircleProfile> set_circle_profile(Node& node, std::string circle_name,
                                                                std::string display_name, std::string bio,
                                                                std::optional<types::BlobId> avatar);

// The row under the network id, or none.
boost::asio::awaitable<std::optional<types::CircleProfile>> get_circle_profile(Node& node, std::string circle_name);

}  // namespace nimbrel::node
