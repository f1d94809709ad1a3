// The pull cycle: the node's own way of getting the posts of the nodes it
// follows without waiting for pushes. Its first tick (at once) pulls from
// every connected mesh peer and prefetches their blobs; every later tick,
// only while some follow has not been synced for the stale age, pulls from
// one connected peer through the connection actor, the peers taken in turn,
// and prefetches from that peer when the pull brought posts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "nimbrel/node/service_settings.hpp"

namespace nimbrel::node {

class Node;

// What one tick of the cycle does.
struct PullTickPlan {
    enum class Kind {
        all_peers,  // the first tick: a pull from every peer, then their prefetches
        nothing,    // no follow is stale, or no peer is connected
        one_peer,   // a pull from the peer at `position` of the list read at this tick
    };
    Kind kind = Kind::nothing;
    std::size_t position = 0;
    bool operator==(const PullTickPlan&) const = default;
};

// `pulls_made` counts the one-peer pulls of earlier ticks: the k-th goes
// to position k mod `connected`, so every peer is asked in turn.
PullTickPlan plan_pull_tick(bool first_tick, bool any_stale, std::size_t connected, std::uint64_t pulls_made);

// Starts the cycle among the node's tasks, ticking every
// `settings.pull_period_secs` (clamped); false once the node is closing.
bool start_pull_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings);

}  // namespace nimbrel::node
