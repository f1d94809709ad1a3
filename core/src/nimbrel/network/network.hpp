// Network: the network front of one node. It owns the node's QUIC endpoint,
// knows how the node is reachable (UPnP mapping, public addresses, fixed
// bind address), carries the anchor flag and the start-up device role, and
// holds the ConnHandle through which everything else talks to the
// connection actor. One per opened identity, built only by create() and
// shared by std::shared_ptr. The operations that connect, accept, grow the
// mesh and fan content out are free functions over it in their own files.
//
// Every task the network front starts (the actor, the mesh stream loops,
// the accept loop and its connection and stream tasks, UPnP renewals, and
// whatever other parts spawn through spawn()) belongs to it: close() ends
// them all and closes the endpoint, and a closed network writes nothing more.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nimbrel/activity/activity_log.hpp"
#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/connection/stream_handler.hpp"
#include "nimbrel/connection/stream_loop.hpp"
#include "nimbrel/network/addresses.hpp"
#include "nimbrel/network/settings.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/signal.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/types/network.hpp"
#include "nimbrel/upnp/mapping.hpp"

namespace nimbrel::blob {
class BlobStore;
}
namespace nimbrel::storage {
class StoragePool;
}

namespace nimbrel::network {

using types::NodeId;
using types::SocketAddr;

// The arguments of Network::create, all moved in.
struct NetworkParams {
    explicit NetworkParams(transport::SecretKey key) : secret_key(std::move(key)) {}

    transport::SecretKey secret_key;
    // The same identity's 32 raw secret-key bytes, as read from the key file.
    std::array<std::uint8_t, 32> key_bytes{};
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<blob::BlobStore> blob_store;
    std::optional<SocketAddr> bind_addr;
    bool low_resource = false;
    std::shared_ptr<activity::ActivityLog> activity_log;
    // What every accepted stream (inbound and on mesh links) is handed to.
    std::shared_ptr<connection::StreamHandler> stream_handler;
    // The node's clock; the system clock when not given.
    std::shared_ptr<runtime::Clock> clock;
    // Where the endpoint runs; the network's executor when not given.
    std::optional<boost::asio::any_io_executor> transport_executor;
    NetworkSettings settings;
};

class Network : public std::enable_shared_from_this<Network> {
    struct Token {};

public:
    // Binds the endpoint, maps the UDP port through UPnP, decides the anchor
    // role, classifies the NAT with STUN, starts the connection actor, maps
    // the HTTP port, chooses the device role. A fixed bind address skips
    // UPnP and STUN and takes the NAT as public with mapping eim. Fails only
    // when the endpoint cannot bind, with the transport's text.
    static boost::asio::awaitable<std::shared_ptr<Network>> create(boost::asio::any_io_executor executor,
                                                                   NetworkParams params);

    Network(Token, boost::asio::any_io_executor executor);
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
    ~Network();

    // ----- the record -----
    transport::Endpoint endpoint;
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<std::atomic<bool>> anchor_flag;
    connection::ManagerHandle conn_mgr;
    connection::ConnHandle conn_handle{runtime::Sender<connection::ConnCommand>{}};
    std::shared_ptr<activity::ActivityLog> activity_log;
    std::shared_ptr<std::atomic<bool>> duplicate_detected;
    NodeId node_id{};
    std::optional<SocketAddr> bind_addr;
    std::optional<upnp::UpnpMapping> upnp_mapping;
    bool upnp_tcp_mapped = false;
    bool has_public_v6 = false;
    types::DeviceRole device_role = types::DeviceRole::Available;

    // ----- what the node wires -----
    std::shared_ptr<runtime::Clock> clock;
    boost::asio::any_io_executor executor;
    std::shared_ptr<connection::StreamHandler> stream_handler;
    // The stream loops of every mesh link; every path that enters a link
    // into the mesh table starts its loop here.
    std::shared_ptr<connection::MeshStreams> mesh;
    // The work behind the actor's commands.
    std::shared_ptr<connection::ActorServices> actor_services;
    // Renews and removes the UPnP mappings; null when UPnP was not asked.
    std::shared_ptr<upnp::PortMapper> port_mapper;
    std::shared_ptr<runtime::BlockingPool> blocking_pool;
    NetworkSettings settings;
    // The NAT profile found at start-up (the manager holds the current one).
    types::NatType start_nat_type = types::NatType::Unknown;
    types::NatMapping start_nat_mapping = types::NatMapping::Unknown;
    bool http_capable = false;

    // ----- addresses and accessors -----
    // The addresses advertised to peers: the UPnP external address first,
    // then the bound sockets and direct addresses the filter keeps, each once.
    std::vector<std::string> our_addresses() const;
    // The "ip:port" advertised for the HTTP server, when there is one.
    std::optional<std::string> http_addr() const;
    std::uint16_t bound_port() const;
    std::optional<SocketAddr> upnp_external() const;
    std::vector<SocketAddr> bound_sockets() const;
    transport::EndpointAddr endpoint_addr() const;
    bool is_anchor() const { return anchor_flag->load(); }
    void clear_anchor() { anchor_flag->store(false); }
    // Appends only when the log's lock is free at once (and never after close).
    void log_activity(activity::ActivityLevel level, activity::ActivityCategory category, std::string message,
                      std::optional<NodeId> peer = std::nullopt);
    // Stores the growth loop's sender (dropping an earlier one).
    boost::asio::awaitable<void> set_growth_tx(runtime::SignalSender tx);
    // Wakes the growth loop when it has set its sender; never waits on it.
    boost::asio::awaitable<void> notify_growth();
    // Hands UPnP's activity entries (a lost lease) to log_activity.
    upnp::ActivitySink activity_sink();

    // Start the renewal of one UPnP mapping made at start-up among the
    // network's tasks, every `period_secs`: the UDP one (which hands a lost
    // lease to the activity log), and the TCP one on the UDP mapping's
    // ports. False when that mapping was not made or the network is closed.
    bool start_udp_renewal(std::uint64_t period_secs);
    bool start_tcp_renewal(std::uint64_t period_secs);

    // ----- lifetime -----
    // Starts `task` among the network's tasks; false (task dropped) once closed.
    bool spawn(boost::asio::awaitable<void> task);
    runtime::TaskSet& tasks() { return tasks_; }
    bool is_closed() const { return closed_.load(); }
    // Ends every task of the network front (the actor's included), removes
    // the UDP mapping, closes the endpoint and waits until all have unwound.
    // Idempotent.
    boost::asio::awaitable<void> close();

private:
    friend struct NetworkBuilder;

    runtime::TaskSet tasks_;
    std::atomic<bool> closed_{false};
    std::mutex growth_mutex_;
    std::optional<runtime::SignalSender> growth_tx_;
};

}  // namespace nimbrel::network
