// Syncing with a peer at an address the user gave: connect to it there, then
// pull from it over that connection. Bounded by the connect's own limits;
// no limit of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "nimbrel/transport/endpoint.hpp"

namespace nimbrel::node {

class Node;

// Fails with the connect's error or the pull's ("actor dropped" when the
// connection's actor answers nothing). Logs "Sync complete" with the peer
// and the number of new posts.
boost::asio::awaitable<void> sync_with_addr(Node& node, transport::EndpointAddr address);

}  // namespace nimbrel::node
