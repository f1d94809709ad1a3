// Reaching a peer known only by its node id: a fixed cascade of ways, from
// the cheapest to the dearest, stopping at the first that works: an existing
// link or session, the social route's first address, a referral through a
// peer of that route, the peers table, the N2/N3 reporters, a worm lookup,
// and last the relay stage (relay_stage.hpp). Direct ways that all failed
// mark the target, and for 30 minutes after that the cascade goes straight
// to the relay stage.
//
// No limit of its own: each way keeps the limits of the calls it makes (a
// dial 15 s and its exchange 10 s, an introduction 15 s, a worm lookup 3 s);
// a caller that needs a bound wraps the whole. No database connection is
// held across a network call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/node/connect_by_id_calls.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::node {

// "cannot resolve address for peer <64 hex> (tried social routes, peers
// table, N2/N3, worm lookup, and relay introduction)"
std::string cannot_resolve_message(const NodeId& target);

// A social route's peer entry as the referral step reads it: the parsed id
// and the 12-character `via` of its log line; `dial` is the one address a
// new link to it may use (its first address text, when that is a literal
// ip:port and the id a valid public key). None when `n` is no node id.
struct RoutePeer {
    NodeId id{};
    std::string via;
    std::optional<types::SocketAddr> dial;
    bool operator==(const RoutePeer&) const = default;
};
std::optional<RoutePeer> route_peer_of(const types::PeerWithAddress& entry);

// The cascade over `calls`. Fails only with the route read's database error
// or cannot_resolve_message.
boost::asio::awaitable<Reached> connect_cascade(ConnectCalls& calls, NodeId target);

// The cascade as the node runs it (node_connect_calls).
boost::asio::awaitable<Reached> connect_by_node_id(std::shared_ptr<Node> node, NodeId target);

}  // namespace nimbrel::node
