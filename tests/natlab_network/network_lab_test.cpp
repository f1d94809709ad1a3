// A node started behind the lab's routers: it reads the NAT type its router
// gives it from the lab's STUN servers, and behind the UPnP router maps its
// QUIC port through the lab's gateway, so that a node on the internet side
// reaches it at the mapped address until the network closes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "natlab/lab.hpp"
#include "nimbrel/network/inbound.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "storage/temp_db.hpp"

namespace nimbrel::natlab {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kNetworkTag[] = "n";
using NetworkLab = LabSuite<kNetworkTag>;

// A run time of a few threads, started on the calling thread (so inside
// the namespace the caller is in).
struct LabRuntime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    std::vector<std::thread> threads;
    LabRuntime() {
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~LabRuntime() {
        guard.reset();
        for (auto& t : threads) t.join();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        auto f = asio::co_spawn(io, std::move(task), asio::use_future);
        if (f.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "lab task did not finish";
            std::abort();
        }
        return f.get();
    }
};

// Never handed anything in these tests.
struct NoStreams final : connection::StreamHandler {
    asio::awaitable<void> handle_uni(connection::StreamOrigin, std::unique_ptr<protocol::RecvStream>) override {
        co_return;
    }
    asio::awaitable<void> handle_bi(connection::StreamOrigin, protocol::BiStream, protocol::MessageType) override {
        co_return;
    }
};

network::NetworkParams lab_params(std::shared_ptr<storage::StoragePool> pool) {
    network::NetworkParams params(transport::SecretKey::generate());
    params.key_bytes = params.secret_key.seed();
    params.storage = std::move(pool);
    params.stream_handler = std::make_shared<NoStreams>();
    params.settings.discovery = std::nullopt;
    params.settings.stun.servers = {"203.0.113.1:3478", "198.51.100.1:3478"};
    params.settings.upnp.gateway.gateway_url = "http://192.0.2.1:2189/rootDesc.xml";
    params.settings.upnp.gateway.accept_unconnected_gateway = true;
    return params;
}

// Whether a node in the internet namespace completes a handshake with `id` at `addr`.
bool reachable_from_internet(const Lab& lab, const types::NodeId& id, const types::SocketAddr& addr) {
    bool ok = false;
    lab.in_netns("inet", [&] {
        LabRuntime rt;
        transport::EndpointConfig config(transport::SecretKey::generate());
        config.bind = {transport::UdpEndpoint(asio::ip::make_address("198.51.100.3"), 0)};
        config.handshake_timeout = 3s;
        auto ep = transport::Endpoint::bind(rt.io.get_executor(), std::move(config));
        ok = rt.run([](transport::Endpoint e, transport::EndpointAddr t) -> asio::awaitable<bool> {
            try {
                auto conn = co_await e.connect(std::move(t));
                conn.close(0, "seen");
                co_return true;
            } catch (const std::exception&) {
                co_return false;
            }
        }(ep, transport::EndpointAddr{id, {addr}}));
        rt.run(ep.close());
    });
    return ok;
}

TEST_F(NetworkLab, BehindTheUpnpRouterTheNodeMapsItsPortAndIsReachable) {
    storage::testing::TempDb temp;
    auto pool = storage::StoragePool::open(temp.path(), temp.options());
    lab().in_netns("h-upnp", [&] {
        LabRuntime rt;
        auto net = rt.run(network::Network::create(rt.io.get_executor(), lab_params(pool)));
        ASSERT_TRUE(network::start_accept_loop(net));

        ASSERT_TRUE(net->upnp_mapping.has_value());
        const auto external = net->upnp_mapping->external_addr;
        EXPECT_EQ(external.address().to_string(), "203.0.113.15");
        EXPECT_EQ(net->upnp_mapping->local_port, net->bound_port());
        EXPECT_TRUE(net->upnp_tcp_mapped);
        EXPECT_TRUE(net->is_anchor());
        EXPECT_EQ(net->device_role, types::DeviceRole::Persistent);
        EXPECT_EQ(rt.run(net->conn_handle.nat_type()), types::NatType::Public);
        EXPECT_EQ(rt.run(net->conn_handle.our_nat_profile()).mapping, types::NatMapping::Eim);
        ASSERT_FALSE(net->our_addresses().empty());
        EXPECT_EQ(net->our_addresses().front(), util::socket_address_text(external));
        EXPECT_EQ(net->http_addr(), util::socket_address_text(external));

        EXPECT_TRUE(reachable_from_internet(lab(), net->node_id, external));
        // Closing removes the UDP mapping: the internet no longer gets through.
        rt.run(net->close());
        EXPECT_FALSE(reachable_from_internet(lab(), net->node_id, external));
    });
}

TEST_F(NetworkLab, BehindTheSymmetricRouterTheNodeReadsAHardNat) {
    storage::testing::TempDb temp;
    auto pool = storage::StoragePool::open(temp.path(), temp.options());
    lab().in_netns("h-symmetric", [&] {
        LabRuntime rt;
        auto net = rt.run(network::Network::create(rt.io.get_executor(), lab_params(pool)));
        // This router runs no gateway: nothing is mapped.
        EXPECT_FALSE(net->upnp_mapping.has_value());
        EXPECT_FALSE(net->upnp_tcp_mapped);
        EXPECT_EQ(rt.run(net->conn_handle.nat_type()), types::NatType::Hard);
        EXPECT_EQ(rt.run(net->conn_handle.our_nat_profile()).mapping, types::NatMapping::Edm);
        rt.run(net->close());
    });
}

}  // namespace
}  // namespace nimbrel::natlab
