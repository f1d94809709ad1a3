// The mesh growth loop: on each wake-up it fills the free local mesh slots
// with links to diverse peers (the neighbours' neighbours that few of our
// peers list), best first: an address from local knowledge or from the
// peers that report the candidate, a direct mesh dial, else introductions
// through those peers. Three failed candidates in a row end a pass; wake-ups
// while a pass runs fold into one more pass.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/signal.hpp"

namespace nimbrel::network {

class Network;

struct GrowthLimits {
    // One address request to a reporting peer.
    std::chrono::milliseconds address_request{10'000};
    // The pause after each new link, once its routing diff is out.
    std::chrono::milliseconds settle{500};
};

// Runs until every sender of `wake` is gone (or the network closes).
boost::asio::awaitable<void> run_growth_loop(std::shared_ptr<Network> net, runtime::SignalReceiver wake,
                                             GrowthLimits limits = {});

// The growth loop's start: its signal goes to the actor and the network, one
// wake is queued so the first pass runs at once, and the loop runs among the
// network's tasks. False when the network is already closed.
boost::asio::awaitable<bool> start_growth_loop(std::shared_ptr<Network> net, GrowthLimits limits = {});

}  // namespace nimbrel::network
