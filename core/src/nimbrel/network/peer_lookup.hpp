// Where a peer known only by its id may be found, as the network front
// answers it: the addresses its peers-table row keeps, and the mesh's worm
// search. Neither makes a connection.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/network.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::network {

// The target's key with every socket address of its peers-table row, in
// the row's order; the bare key when there is no row or the read fails (the
// error is dropped), so that a dial can still leave the path to the
// transport. None only when the id is no valid public key. One pooled
// connection, for the one read.
boost::asio::awaitable<std::optional<transport::EndpointAddr>> addr_from_storage(const Network& net, NodeId target);

// The connection actor's worm search for the target, its answer unchanged:
// the node found (the target or a recent peer of it) with its addresses, or
// none. Fails with "actor dropped" when the actor does not answer.
boost::asio::awaitable<std::optional<types::WormResult>> worm_lookup(const Network& net, NodeId target);

}  // namespace nimbrel::network
