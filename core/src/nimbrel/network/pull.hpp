// Pulling posts from peers through the network front: the connection comes
// from get_connection (a mesh link, a session or a connection of its own),
// the pull itself is the one the connection actor runs, so both store only
// what verifies and stamp the same sync times.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/network.hpp"

namespace nimbrel::network {

struct PullSyncStats {
    std::uint64_t peers_pulled = 0;
    std::uint64_t new_posts = 0;
    std::uint64_t visibility_updates = 0;
    bool operator==(const PullSyncStats&) const = default;
};

// One peer: peers_pulled is 1 on success. When no path reaches the peer but
// a relay that introduced us offered to carry traffic, the pull goes
// through that relay's pipe (a failed pipe is logged at debug). Fails with
// get_connection's error or the pull's ("pull timed out (30s)" among them);
// what was stored before a failure stays stored.
boost::asio::awaitable<PullSyncStats> pull_from_peer(const Network& net, NodeId peer);

// Every mesh peer at the time of the call, one after another, each followed
// by an engagement refresh from that peer. Never fails: a failed peer is
// logged at debug and skipped.
boost::asio::awaitable<PullSyncStats> pull_from_all(const Network& net);

}  // namespace nimbrel::network
