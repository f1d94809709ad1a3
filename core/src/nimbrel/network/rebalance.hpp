// One rebalance pass over the network front: the actor fills free slots
// (its dials register each new link), then every new link gets the connect
// side of the initial exchange with the inputs of an ordinary outbound mesh
// link; a refusal withdraws the link, closes it (ending any stream loop its
// registration started) and keeps its redirect peer, a failed exchange
// leaves the link as it is; last, each new link still in
// the mesh table gets its stream loop (one loop per link: a link already
// served is left to its loop).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound.hpp"

namespace nimbrel::network {

// What a pass does after the slot rebalancing, for the links it made (in
// its order): asks our anchor address and NAT type once (also for none),
// runs each link's exchange, asks the connection map and starts the stream
// loops. Never fails but by cancellation.
boost::asio::awaitable<void> finish_new_links(const Outbound& out, std::vector<NodeId> new_links);

// Fails only with the slot rebalancing's error ("actor dropped" when the
// actor is gone); what fails after it is logged and passed over.
boost::asio::awaitable<void> rebalance(Network& net);

}  // namespace nimbrel::network
