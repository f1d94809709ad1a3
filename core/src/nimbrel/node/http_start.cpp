/*
 * Decides whether the node can serve HTTP and, if so, runs the given accept loop as one of the
 * node's tasks. start_http_server takes reachability and port from the network and lets
 * decide_http_start choose. On a start it records the HTTP address with the connection handle and,
 * through a task of its own, with the connection manager, then spawns the server.
 */
#include "nimbrel/node/http_start.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "nimbrel/network/network.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// The manager's lock has to be awaited, which the plain function start_http_server cannot do, so
// this runs as a separate task and may finish after the server task has begun.
asio::awaitable<void> tell_manager(connection::ManagerHandle manager, std::optional<std::string> addr) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    m->http_capable = true;
    m->http_addr = std::move(addr);
}

// Taken by value so that the coroutine itself keeps the loop and the shared objects alive while it
// serves.
asio::awaitable<void> run_server(HttpAcceptLoop loop, std::uint16_t port, std::shared_ptr<storage::StoragePool> storage,
                                 std::shared_ptr<blob::BlobStore> blob_store, std::shared_ptr<runtime::Clock> clock) {
    try {
        auto serving = loop(port, std::move(storage), std::move(blob_store), std::move(clock));
        co_await std::move(serving);
    } catch (const std::exception& e) {
        // Cancellation passes on to whoever runs the task; any other failure ends just the server,
        // with a warning.
        if (runtime::is_cancellation(e)) throw;
        log()->warn("HTTP server stopped: {}", e.what());
    }
}

}  // namespace

// Reachability is judged first: an unreachable node with port 0 yields `unreachable`, the one
// refusal that is logged.
HttpStartDecision decide_http_start(bool tcp_mapped, bool public_v6, bool fixed_bind, std::uint16_t port,
                                    bool has_loop) {
    if (!tcp_mapped && !public_v6 && !fixed_bind) return HttpStartDecision::unreachable;
    if (port == 0) return HttpStartDecision::no_port;
    if (!has_loop) return HttpStartDecision::no_loop;
    return HttpStartDecision::start;
}

bool start_http_server(const std::shared_ptr<Node>& node, const HttpAcceptLoop& accept_loop) {
    if (!node->network) return false;
    network::Network& net = *node->network;
    const std::uint16_t port = net.bound_port();
    switch (decide_http_start(net.upnp_tcp_mapped, net.has_public_v6, net.bind_addr.has_value(), port,
                              static_cast<bool>(accept_loop))) {
        case HttpStartDecision::unreachable:
            log()->debug("HTTP server not started: node is not publicly TCP-reachable");
            return false;
        case HttpStartDecision::no_port:
        case HttpStartDecision::no_loop:
            return false;
        case HttpStartDecision::start:
            break;
    }
    // Checked before the address is recorded, so a node already stopping does not announce an HTTP
    // server.
    if (node->tasks->stopped()) return false;
    const std::optional<std::string> addr = net.http_addr();
    net.conn_handle.set_http_info(true, addr);
    node->spawn(tell_manager(net.conn_mgr, addr));
    log()->info("Starting HTTP server on TCP port {}", port);
    return node->spawn(run_server(accept_loop, port, node->storage, node->blob_store, node->clock));
}

}  // namespace nimbrel::node
