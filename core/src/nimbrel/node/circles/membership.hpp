// Circle membership and the circle's group key: deleting a circle with its
// keys, adding a member (who gets the current seed when this node
// administers the circle), and removing one, which moves the group key to a
// new epoch that only the remaining members can open. Older seeds stay, so
// the circle's older posts stay readable here.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// Removes, in one transaction, every group key of the name whose admin is
// one of this installation's ids (with its seeds and member keys), then the
// circle and its member rows. Per-circle profiles and posts stay. A circle
// that does not exist is no failure.
boost::asio::awaitable<void> delete_circle(Node& node, std::string name);

// Records the member (a member already recorded keeps its first row). When
// the circle's key is this node's, wraps the current seed for the member
// with the default posting identity, stores that member key, and stores and
// announces a key-distribution post to the member. Fails only when the
// member row or the distribution post cannot be stored.
boost::asio::awaitable<void> add_to_circle(Node& node, std::string circle_name, types::NodeId member);

// Removes the member, then rotates the circle's key. When the rotation
// fails, the member stays removed and this fails with
// "group key rotation failed: {error}".
boost::asio::awaitable<void> remove_from_circle(Node& node, std::string circle_name, types::NodeId member);

// A new key pair at the next epoch with member keys for the circle's members
// and the network id, written in one transaction, and a distribution post
// to them. No key of this node for the circle: nothing happens. A member id
// that is no public key is left out ("Skipped circle member without a valid
// key"). Fails with "group key rotation failed: {error}" and leaves the old
// epoch whole. Rotations of one circle run one after the other.
boost::asio::awaitable<void> rotate_group_key(Node& node, std::string circle_name);

}  // namespace nimbrel::node
