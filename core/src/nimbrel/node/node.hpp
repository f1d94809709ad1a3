// Node: the peer node of one identity. It ties the identity's network key,
// database, blob store, activity log and network front together, and holds
// the counters and lists that bootstrap and the background cycles share.
// Built only by open_with_bind; shared by std::shared_ptr.
//
// Every task the node starts (its services, and the work its operations
// leave running) is one of its own tasks: close() ends them before the
// handlers and the network front, so a closed node writes nothing more.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nimbrel/activity/activity_log.hpp"
#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/network/settings.hpp"
#include "nimbrel/node/stream_cases.hpp"
#include "nimbrel/protocol/connect_string.hpp"
#include "nimbrel/runtime/blocking_pool.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/mutex.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/network.hpp"

namespace nimbrel::blob {
class BlobStore;
}
namespace nimbrel::crypto {
class DataProtection;
}
namespace nimbrel::storage {
class StoragePool;
}
namespace nimbrel::network {
class Network;
}

namespace nimbrel::node {

using types::NodeId;

// What a caller may set besides the folder, the bind address and the
// low-resource flag: tests give a temporary data-protection key, a clock and
// network settings that keep every outside service on loopback.
struct NodeOptions {
    // Seals seeds at rest; the user's own key when not given.
    std::shared_ptr<crypto::DataProtection> data_protection;
    std::shared_ptr<runtime::Clock> clock;
    network::NetworkSettings network;
    // Looks up the host names of the connect strings the node is given; the
    // system resolver when not given.
    protocol::HostResolver resolver;
    // Threads of the node's blocking pool (0: every call runs at once on the
    // caller's thread, for tests on the virtual clock).
    std::size_t blocking_threads = 2;
    // Where the QUIC endpoint runs; the node's executor when not given.
    std::optional<boost::asio::any_io_executor> transport_executor;
};

// The hourly amounts a device role starts with.
struct Budgets {
    std::uint64_t replication = 0;
    std::uint64_t delivery = 0;
};
Budgets budgets_for(types::DeviceRole role);

class Node {
    struct Token {};

public:
    static boost::asio::awaitable<std::shared_ptr<Node>> open_with_bind(boost::asio::any_io_executor executor,
                                                                        std::filesystem::path data_dir,
                                                                        std::optional<types::SocketAddr> bind_addr,
                                                                        bool low_resource, NodeOptions options = {});

    explicit Node(Token) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node();

    std::filesystem::path data_dir;
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<network::Network> network;
    std::shared_ptr<blob::BlobStore> blob_store;
    std::shared_ptr<runtime::AsyncMutex> bootstrap_anchors_mutex = std::make_shared<runtime::AsyncMutex>();
    // Guarded by bootstrap_anchors_mutex.
    std::vector<std::pair<NodeId, transport::EndpointAddr>> bootstrap_anchors;
    std::shared_ptr<activity::ActivityLog> activity_log;
    std::shared_ptr<std::atomic<std::uint64_t>> rebalance_last_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> anchor_register_last_ms =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> replication_budget = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> delivery_budget = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> budget_reset_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    NodeId node_id{};
    NodeId default_posting_id{};
    crypto::Seed default_posting_secret{};
    bool low_resource = false;
    std::shared_ptr<runtime::Clock> clock;
    // What the node answers on its peers' streams.
    NodeHandlers handlers;
    boost::asio::any_io_executor executor;
    // The node's own tasks; ended first by close().
    std::shared_ptr<runtime::TaskSet> tasks;
    // Name lookups and bulk file work, off the run time's threads.
    std::shared_ptr<runtime::BlockingPool> blocking_pool;
    protocol::HostResolver resolver;
    // Set by the first start_node_services of this node.
    std::atomic<bool> services_started{false};
    std::atomic<bool> accept_loop_started{false};

    // Starts `task` among the node's tasks; false (the task dropped) once the
    // node is closing.
    bool spawn(boost::asio::awaitable<void> task);

    // Accepts inbound connections among the network's tasks; one loop per
    // node, so a second call only reports that it runs.
    bool start_accept_loop();
    // Starts the mesh growth loop, its first pass at once.
    boost::asio::awaitable<bool> start_growth_loop();

    // Ends the node's own tasks and waits for them, then ends the handlers'
    // work, then closes the network front and waits for its tasks; idempotent.
    boost::asio::awaitable<void> close();
};

}  // namespace nimbrel::node
