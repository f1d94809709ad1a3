// The network front's start-up, its accessors and its close.
#include "nimbrel/network/network.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/network/actor_services.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/stun/client.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/upnp/miniupnpc_client.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;
using activity::ActivityCategory;
using activity::ActivityLevel;

namespace {

// Brings one node's network front up, answers questions about its addresses and takes it down
// again. create() runs as a single coroutine whose later steps rest on earlier ones: the bound
// port feeds the UPnP mapping and STUN, their results feed the anchor flag and NAT profile, and
// those feed the connection manager, the actor and the device role. The anchor flag is one shared
// atomic, so the manager and the UDP renewal task see the same value as the record. After that,
// spawn() admits further tasks until close() sets closed_, which also silences log_activity().
auto log() { return util::logger("network"); }

// Removing the UDP mapping at close waits this long for the gateway at most.
constexpr std::chrono::milliseconds kRemoveMappingLimit{5'000};

std::string text(const SocketAddr& addr) { return util::socket_address_text(addr); }

// Writes an entry only when the log's lock is free at once.
void try_activity(const std::shared_ptr<activity::ActivityLog>& log, std::string message) {
    if (log) log->try_log(ActivityLevel::Info, ActivityCategory::Connection, std::move(message));
}

std::string reachability_text(bool v4, bool v6) {
    if (v4 && v6) return "public (v4+v6)";
    if (v4) return "public (v4 only)";
    if (v6) return "public (v6 only)";
    return "not public";
}

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// level; until it is handled, such a level is reported as Info.
ActivityLevel to_activity_level(upnp::ActivityEntry::Level level) {
    switch (level) {
        case upnp::ActivityEntry::Level::Warn: return ActivityLevel::Warn;
        case upnp::ActivityEntry::Level::Error: return ActivityLevel::Error;
        case upnp::ActivityEntry::Level::Info: break;
    }
    return ActivityLevel::Info;
}

}  // namespace

// Members are initialised in declaration order, executor before tasks_, so ex is copied first and
// moved from second. Declaring tasks_ ahead of executor would leave executor built from a
// moved-from value.
Network::Network(Token, asio::any_io_executor ex) : executor(ex), tasks_(std::move(ex), "network") {}

// A destructor cannot await, so this only tells the tasks, mesh loops and port mapper to stop.
// Waiting for them, removing the UDP mapping and closing the endpoint in order happen in close().
Network::~Network() {
    tasks_.stop();
    if (mesh) mesh->stop();
    if (port_mapper) port_mapper->close();
}

asio::awaitable<std::shared_ptr<Network>> Network::create(asio::any_io_executor executor, NetworkParams params) {
    // Every accepted stream and every exchange needs both.
    if (!params.storage) throw Error("network needs a storage pool");
    if (!params.stream_handler) throw Error("network needs a stream handler");
    // make_shared needs a public constructor; the private Token type is what keeps other code from
    // naming the argument it takes.
    auto net = std::make_shared<Network>(Token{}, executor);
    net->clock = params.clock ? params.clock : runtime::system_clock();
    // params.settings is moved from here on, so the steps below read the settings through the
    // reference to net->settings.
    net->settings = std::move(params.settings);
    net->storage = params.storage;
    // The clock has to be set before this line, because a log made here by default is built on
    // net->clock.
    net->activity_log = params.activity_log ? params.activity_log : std::make_shared<activity::ActivityLog>(net->clock);
    net->bind_addr = params.bind_addr;
    net->stream_handler = params.stream_handler;
    const NetworkSettings& settings = net->settings;

    // 1. The endpoint: one protocol, discovery as the only lookup, the fixed
    // address alone when there is one. A bind failure is the caller's error.
    transport::EndpointConfig config(params.secret_key);
    if (net->bind_addr) config.bind = {*net->bind_addr};
    config.discovery = settings.discovery;
    // The tweak runs after the bind address and discovery are filled in, so it can replace both,
    // but before alpns is assigned, so it cannot change the protocol.
    if (settings.endpoint_tweak) settings.endpoint_tweak(config);
    config.alpns = {transport::kAlpn};
    net->endpoint = transport::Endpoint::bind(params.transport_executor.value_or(executor), std::move(config));
    net->node_id = net->endpoint.node_id();

    const auto& bound = net->endpoint.bound_sockets();
    // The first bound socket's port stands for the node in both the UPnP request and the STUN
    // probe; with no bound socket it is 0.
    const std::uint16_t first_port = bound.empty() ? 0 : bound.front().port();

    // 2. The UPnP UDP mapping, only without a fixed address.
    if (!net->bind_addr && settings.upnp.enabled) {
        net->blocking_pool = std::make_shared<runtime::BlockingPool>(settings.upnp.blocking_threads);
        std::shared_ptr<upnp::IgdClient> client = settings.upnp.client;
        if (!client) client = std::make_shared<upnp::MiniupnpcClient>(settings.upnp.gateway);
        net->port_mapper =
            std::make_shared<upnp::PortMapper>(std::move(client), net->blocking_pool, net->clock, settings.upnp.limits);
        auto mapping = net->port_mapper->try_upnp_mapping(first_port);
        // An empty result is not an error: start-up goes on, and the steps that depend on a
        // mapping test upnp_mapping first.
        net->upnp_mapping = co_await std::move(mapping);
    }

    // 3. Public addresses.
    bool has_public_v4 = std::any_of(bound.begin(), bound.end(), [](const SocketAddr& a) {
        return a.address().is_v4() && is_publicly_routable(a);
    });
    const auto direct = net->endpoint.direct_addresses();
    // Direct addresses can add an IPv4 finding to what the bound sockets showed, and they are the
    // source of has_public_v6. Addresses that are not publicly routable count for neither family.
    for (const auto& a : direct) {
        if (!is_publicly_routable(a)) continue;
        if (a.address().is_v4()) has_public_v4 = true;
        else net->has_public_v6 = true;
    }

    // 4. The anchor decision.
    net->anchor_flag = std::make_shared<std::atomic<bool>>(false);
    // IPv4 is tested first only to choose the log line; either family sets the flag. With a fixed
    // bind address there is no UPnP mapping to fall back on, so the role then rests on these two
    // tests alone.
    if (has_public_v4) {
        net->anchor_flag->store(true);
        log()->info("Detected public IPv4, running as anchor");
    } else if (net->has_public_v6) {
        net->anchor_flag->store(true);
        log()->info("Detected public IPv6 (no public IPv4), running as anchor (v6)");
    }
    // The mapping decides only when no public address was found, so a node with both is logged as
    // an anchor by its address and writes no UPnP entry to the activity log.
    if (!net->anchor_flag->load() && net->upnp_mapping) {
        net->anchor_flag->store(true);
        log()->info("UPnP: {} → :{}, auto-anchor enabled", text(net->upnp_mapping->external_addr),
                    net->upnp_mapping->local_port);
        try_activity(net->activity_log, fmt::format("UPnP mapping acquired: {} → :{}, auto-anchor enabled",
                                                    text(net->upnp_mapping->external_addr),
                                                    net->upnp_mapping->local_port));
    }

    // 5. The NAT: taken as public with a fixed address, else asked of STUN;
    // a UPnP mapping makes the node reachable whatever STUN saw.
    types::NatType nat_type = types::NatType::Public;
    types::NatMapping nat_mapping = types::NatMapping::Eim;
    if (!net->bind_addr) {
        auto detecting = stun::detect_nat_type(first_port, settings.stun, *net->clock);
        const stun::NatClass found = co_await std::move(detecting);
        nat_type = found.type;
        nat_mapping = found.mapping;
        // Both values are replaced together. For example, a non-public type from STUN on a node
        // holding a mapping becomes Public with Eim, while without a mapping STUN's pair goes on
        // unchanged to the manager.
        if (net->upnp_mapping && nat_type != types::NatType::Public) {
            log()->info("NAT type override: {} → Public (UPnP mapped)", types::to_text(nat_type));
            nat_type = types::NatType::Public;
            nat_mapping = types::NatMapping::Eim;
        }
    }
    // Wider than has_public_v4: a UPnP mapping or a routable fixed IPv4 address counts too. A node
    // with a mapping and a public IPv6 address but no public IPv4 of its own therefore reads
    // "public (v4+v6)". The result is used for the text only and does not touch the anchor flag.
    const bool v4_public = has_public_v4 || net->upnp_mapping.has_value() ||
                           (net->bind_addr && net->bind_addr->address().is_v4() && is_publicly_routable(*net->bind_addr));
    const std::string reach = reachability_text(v4_public, net->has_public_v6);
    log()->info("NAT type: {}, mapping: {}, {}", types::to_text(nat_type), types::to_text(nat_mapping), reach);
    try_activity(net->activity_log,
                 fmt::format("NAT: {}, mapping: {}, {}", types::to_text(nat_type), types::to_text(nat_mapping), reach));
    net->start_nat_type = nat_type;
    net->start_nat_mapping = nat_mapping;

    // 6. The connection manager, the mesh stream loops and the actor, all
    // among the network's tasks.
    connection::ConnectionManager::Config mc{};
    mc.endpoint = net->endpoint;
    mc.storage = net->storage;
    mc.our_node_id = net->node_id;
    mc.is_anchor = net->anchor_flag;
    // The public key must be derived before the next line wipes the seed bytes; swapping the two
    // would derive it from wiped bytes.
    mc.network_key_id = transport::SecretKey::from_seed(params.key_bytes).public_key();
    crypto::wipe(params.key_bytes);
    mc.blob_store = std::move(params.blob_store);
    mc.low_resource = params.low_resource;
    mc.activity_log = net->activity_log;
    if (net->upnp_mapping) mc.upnp_external_addr = net->upnp_mapping->external_addr;
    mc.bind_addr = net->bind_addr;
    mc.nat_type = nat_type;
    mc.nat_mapping = nat_mapping;
    mc.clock = net->clock;
    net->conn_mgr = connection::make_manager(std::move(mc));
    {
        // The limits are set under the manager's lock and before the actor is started on the same
        // manager, so the actor never runs with the earlier values. Limits left unset in the
        // settings keep what the manager came with; the worm forward slots and the per-address
        // session limit are always replaced.
        auto locking = net->conn_mgr->lock();
        auto m = co_await std::move(locking);
        if (settings.max_preferred) m->max_preferred = *settings.max_preferred;
        if (settings.max_local) m->max_local = *settings.max_local;
        if (settings.max_wide) m->max_wide = *settings.max_wide;
        if (settings.max_sessions) m->max_sessions = *settings.max_sessions;
        m->worm_forwards = std::make_shared<connection::PeerSlots>(settings.max_worm_forwards);
        m->max_sessions_per_address = settings.max_sessions_per_address;
    }
    net->mesh = std::make_shared<connection::MeshStreams>(executor, net->conn_mgr, net->clock, net->stream_handler,
                                                          settings.mesh_limits);
    net->actor_services = std::make_shared<NodeActorServices>(net->clock, net->mesh);
    {
        auto channel = runtime::make_channel<connection::ConnCommand>(connection::kCommandQueueCapacity);
        auto actor = std::make_shared<connection::ConnectionActor>(net->conn_mgr, std::move(channel.second),
                                                                   net->actor_services, net->clock,
                                                                   settings.actor_limits);
        // The actor is passed as a parameter, not captured. Coroutine parameters are moved into
        // the coroutine frame, while captures live in the lambda object, a temporary that is gone
        // once this statement ends.
        net->tasks_.spawn([](std::shared_ptr<connection::ConnectionActor> a) -> asio::awaitable<void> {
            co_await a->run();
        }(std::move(actor)));
        // The sending half goes to conn_handle and the receiving half went to the actor, so
        // commands sent through the handle, such as set_device_role below, reach the actor through
        // this channel.
        net->conn_handle = connection::ConnHandle(std::move(channel.first));
    }

    // 7. The UPnP TCP mapping for the HTTP server, once the UDP one exists.
    if (net->upnp_mapping && net->port_mapper) {
        // Asks for the same port pair as the UDP mapping: if UDP maps external 50000 to local
        // 4433, TCP is requested for 4433 and 50000 as well. A refusal only leaves upnp_tcp_mapped
        // false.
        auto mapping = net->port_mapper->try_upnp_tcp_mapping(net->upnp_mapping->local_port,
                                                              net->upnp_mapping->external_addr.port());
        net->upnp_tcp_mapped = co_await std::move(mapping);
    }

    // 8.
    net->http_capable = net->upnp_tcp_mapped || net->has_public_v6 || net->bind_addr.has_value();
    log()->info("Network started (v2) node_id={} anchor={} http_capable={}", types::id_to_hex(net->node_id),
                net->anchor_flag->load(), net->http_capable);

    // 9. The device role.
    net->device_role = net->anchor_flag->load() ? types::DeviceRole::Persistent : types::DeviceRole::Available;
    log()->info("CDN replication role determined role={}", types::to_text(net->device_role));
    net->conn_handle.set_device_role(net->device_role);

    // 10.
    net->duplicate_detected = std::make_shared<std::atomic<bool>>(false);
    co_return net;
}

// ----- accessors -----

std::optional<SocketAddr> Network::upnp_external() const {
    if (!upnp_mapping) return std::nullopt;
    return upnp_mapping->external_addr;
}

std::vector<std::string> Network::our_addresses() const {
    // A configured list replaces the computed one entirely, even when it is empty, in which case
    // nothing is advertised.
    if (settings.advertised_addresses) return *settings.advertised_addresses;
    return advertised_addresses(upnp_external(), bound_sockets(), endpoint ? endpoint.direct_addresses()
                                                                           : std::vector<SocketAddr>{});
}

std::optional<std::string> Network::http_addr() const {
    return http_address(upnp_external(), bind_addr, bound_sockets(), has_public_v6,
                        endpoint ? endpoint.direct_addresses() : std::vector<SocketAddr>{});
}

std::uint16_t Network::bound_port() const { return bound_port_of(bind_addr, bound_sockets()); }

std::vector<SocketAddr> Network::bound_sockets() const {
    if (!endpoint) return {};
    return endpoint.bound_sockets();
}

transport::EndpointAddr Network::endpoint_addr() const {
    if (!endpoint) return {};
    return endpoint.addr();
}

void Network::log_activity(ActivityLevel level, ActivityCategory category, std::string message,
                           std::optional<NodeId> peer) {
    // closed_ is tested before the log is touched, so entries arriving after close() has begun are
    // dropped.
    if (closed_.load() || !activity_log) return;
    activity_log->try_log(level, category, std::move(message), peer);
}

asio::awaitable<void> Network::set_growth_tx(runtime::SignalSender tx) {
    std::optional<runtime::SignalSender> old;  // dropped outside the lock
    {
        std::lock_guard lock(growth_mutex_);
        old = std::exchange(growth_tx_, std::move(tx));
    }
    co_return;
}

asio::awaitable<void> Network::notify_growth() {
    // Holding a std::mutex in a coroutine is sound here because nothing is awaited while it is
    // held. A co_await added below this line would carry the lock across a suspension.
    std::lock_guard lock(growth_mutex_);
    if (growth_tx_) growth_tx_->notify();
    co_return;
}

upnp::ActivitySink Network::activity_sink() {
    // The sink ends up inside a renewal task owned by tasks_, which this network owns. A shared
    // pointer here would form a cycle and keep the network alive through its own task; with a weak
    // one, entries are dropped once the network is gone.
    std::weak_ptr<Network> weak = weak_from_this();
    return [weak](const upnp::ActivityEntry& entry) {
        if (auto net = weak.lock())
            net->log_activity(to_activity_level(entry.level), ActivityCategory::Connection, entry.message);
    };
}

bool Network::start_udp_renewal(std::uint64_t period_secs) {
    if (!port_mapper || !upnp_mapping) return false;
    const std::uint16_t local = upnp_mapping->local_port;
    const std::uint16_t external = upnp_mapping->external_addr.port();
    // The ports are copied out and passed by value, while the anchor flag is passed as the shared
    // pointer, so the renewal task works on the same flag that is_anchor() reads.
    return spawn(port_mapper->run_udp_renewals(anchor_flag, activity_sink(), period_secs, local, external));
}

bool Network::start_tcp_renewal(std::uint64_t period_secs) {
    if (!port_mapper || !upnp_mapping || !upnp_tcp_mapped) return false;
    const std::uint16_t local = upnp_mapping->local_port;
    const std::uint16_t external = upnp_mapping->external_addr.port();
    return spawn(port_mapper->run_tcp_renewals(period_secs, local, external));
}

// ----- lifetime -----

bool Network::spawn(asio::awaitable<void> task) {
    if (closed_.load()) return false;
    return tasks_.spawn(std::move(task));
}

asio::awaitable<void> Network::close() {
    // The exchange lets exactly one caller run the shutdown. A second call, even a concurrent one,
    // waits for tasks_ alone and returns. Setting the flag first also makes spawn() refuse work
    // while the shutdown is under way.
    if (closed_.exchange(true)) {
        auto joining = tasks_.join();
        co_await std::move(joining);
        co_return;
    }
    tasks_.stop();
    if (mesh) mesh->stop();
    if (port_mapper) {
        if (upnp_mapping) {
            // The mapping is removed while the mapper is still open, hence before
            // port_mapper->close(). The outcome is not looked at, and the limit keeps a silent
            // gateway from holding up the rest of the shutdown.
            auto removing = runtime::timeout(*clock, kRemoveMappingLimit,
                                             port_mapper->remove_upnp_mapping(upnp_mapping->external_addr.port()));
            co_await std::move(removing);
        }
        port_mapper->close();
    }
    if (endpoint) {
        auto closing = endpoint.close();
        co_await std::move(closing);
    }
    // Waiting comes last, after the tasks were told to stop and the endpoint was closed, so it
    // does not delay either of those.
    auto joining = tasks_.join();
    co_await std::move(joining);
    if (mesh) {
        auto joining_mesh = mesh->join();
        co_await std::move(joining_mesh);
    }
}

}  // namespace nimbrel::network
