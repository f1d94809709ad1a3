// The start of the node's public HTTP server: only a node reachable over
// TCP (its TCP port mapped, a public IPv6 address, or a fixed bind address)
// with a port to listen on and an accept loop to run starts one. Peers
// learn of the server (the HTTP flag and address) only when it starts.
#pragma once

#include <cstdint>
#include <memory>

#include "nimbrel/node/service_settings.hpp"

namespace nimbrel::node {

class Node;

enum class HttpStartDecision {
    unreachable,  // not publicly reachable over TCP: logged, nothing started
    no_port,      // no port to listen on: nothing started, nothing logged
    no_loop,      // no accept loop handed over: nothing started, nothing logged
    start,
};

// The checks in their order: reachability, the port, the loop.
HttpStartDecision decide_http_start(bool tcp_mapped, bool public_v6, bool fixed_bind, std::uint16_t port,
                                    bool has_loop);

// Runs `accept_loop` among the node's tasks on the TCP port equal to the
// node's QUIC port, after setting the connection handle's HTTP flag and
// address (the manager's copies shortly after) and logging "Starting HTTP
// server on TCP port <port>". A loop that fails logs "HTTP server stopped:
// <error>" at warn. False when nothing was started.
bool start_http_server(const std::shared_ptr<Node>& node, const HttpAcceptLoop& accept_loop);

}  // namespace nimbrel::node
