// A social check-in with one node: we send our node id and addresses, it
// answers with its own. Over an existing mesh link the reply may be large
// (up to 64 MiB); otherwise the connection comes from get_connection and
// the reply is read under 10 MiB. Either way the request and its reply have
// 10 s. Also the bound on what a check-in may make a node store.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::network {

class Network;

// At most this many addresses of the node itself, and of each peer entry.
inline constexpr std::size_t kCheckinAddressesMax = 16;
// At most this many peer entries (as a route keeps).
inline constexpr std::size_t kCheckinPeerEntriesMax = 10;

// The payload cut to those bounds, the first entries kept.
protocol::SocialCheckinPayload capped_checkin(protocol::SocialCheckinPayload payload);

// The reply, unchecked (the caller compares its node id with the target's).
// Fails over a mesh link with "expected SocialCheckin reply, got <Type>",
// otherwise with "expected SocialCheckin, got <Type>"; with "request timed
// out (10s)" after 10 s; or with the connection's, stream's or framing's text.
boost::asio::awaitable<protocol::SocialCheckinPayload> send_social_checkin(
    const Network& net, types::NodeId target, std::vector<std::string> our_addresses,
    std::vector<types::PeerWithAddress> peer_addresses);

}  // namespace nimbrel::network
