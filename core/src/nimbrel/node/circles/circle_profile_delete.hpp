// Withdrawing the profile we show one circle: both of our stored rows for
// it go in one transaction (the plain one under the default persona and
// the encrypted one under the network id), and an update carrying an empty
// profile, encrypted for the circle, tells the mesh peers.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace nimbrel::node {

class Node;

// Fails with "no group key for circle '<name>'" or "group seed not found"
// before anything is deleted; a failed push is not a failure.
boost::asio::awaitable<void> delete_circle_profile(Node& node, std::string circle_name);

}  // namespace nimbrel::node
