// What the outbound operations (connections for one request, mesh links,
// introductions, anchor links and the connection queries) read of the
// network front: handles shared with it, and the start-up facts they pass
// into a handshake. A copy is cheap; every member is a shared handle or a
// small value fixed at start-up.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nimbrel/activity/activity_log.hpp"
#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/connection/hole_punch.hpp"
#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/connection/stream_loop.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/network.hpp"

namespace nimbrel::network {

using types::NodeId;
using types::SocketAddr;

// Where the log lines of these operations go.
inline constexpr const char* kLogTarget = "network";

struct Outbound {
    std::shared_ptr<runtime::Clock> clock;
    transport::Endpoint endpoint;
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<connection::ConnHandle> conn;
    // Serves the links made here; without it a link gets no stream loop.
    std::shared_ptr<connection::MeshStreams> mesh;
    NodeId node_id{};
    std::shared_ptr<std::atomic<bool>> duplicate_detected;
    std::shared_ptr<activity::ActivityLog> activity_log;

    // Start-up facts.
    std::optional<SocketAddr> upnp_external_addr;
    bool upnp_tcp_mapped = false;
    bool has_public_address = false;
    std::optional<SocketAddr> bind_addr;
    std::optional<types::DeviceRole> device_role;
    std::optional<std::string> http_addr;

    // What hole punches dial through; none: the endpoint itself, on `clock`.
    std::shared_ptr<connection::PunchDialer> dialer;
    // Where activity entries go when set (the network front's own writer,
    // which stops once the network has closed); else straight to the log.
    std::function<void(activity::ActivityLevel, activity::ActivityCategory, std::string, std::optional<NodeId>)>
        activity;

    std::shared_ptr<connection::PunchDialer> punch_dialer() const {
        return dialer ? dialer : connection::endpoint_dialer(endpoint, clock);
    }
    void log_activity(activity::ActivityLevel level, activity::ActivityCategory category, std::string message,
                      std::optional<NodeId> peer = std::nullopt) const {
        if (activity) {
            activity(level, category, std::move(message), peer);
        } else if (activity_log) {
            activity_log->log(level, category, std::move(message), peer);
        }
    }
};

// The handshake inputs every outbound mesh link sends: our anchor address,
// NAT type, HTTP facts, device role and a cache pressure of 0.
boost::asio::awaitable<connection::ExchangeSelf> outbound_exchange_self(const Outbound& out);

// Starts the stream loop of the mesh link the actor now holds for `peer`
// (the first entry of its connection map). False when the actor holds none
// or nothing can serve it.
boost::asio::awaitable<bool> serve_mesh_link(const Outbound& out, const NodeId& peer);

}  // namespace nimbrel::network
