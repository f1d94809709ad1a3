// The shared objects behind the public handles. Their destructors are where
// "the last holder let go" turns into a close on the endpoint's strand.
#pragma once

#include <deque>
#include <mutex>

#include "nimbrel/transport/core.hpp"

namespace nimbrel::transport::detail {

struct EndpointHandle {
    explicit EndpointHandle(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
    ~EndpointHandle();
    std::shared_ptr<EndpointCore> core;
};

struct ConnHandle {
    ConnHandle(std::shared_ptr<ConnState> s, std::shared_ptr<EndpointHandle> e)
        : state(std::move(s)), ep(std::move(e)), peer(state->peer), remote(state->remote),
          id(state->stable_id), client(state->is_client) {}
    ~ConnHandle();
    std::shared_ptr<ConnState> state;
    std::shared_ptr<EndpointHandle> ep;
    const NodeId peer;
    const UdpEndpoint remote;
    const std::uint64_t id;
    const bool client;
    // Streams put back by accepts cancelled as they took them, in the order
    // the peer opened them; the next accepts take these first. Shared by the
    // copies of the handle, which may run on different strands.
    std::mutex returned_mutex;
    std::deque<std::shared_ptr<StreamState>> returned;
};

}  // namespace nimbrel::transport::detail
