// The HTTP server's and UPnP renewals' starters on whole nodes: a node not
// reachable over TCP or handed no accept loop starts nothing and tells no
// peer of a server; a reachable one sets the flags, logs its port and runs
// the loop it was handed, which a TCP client then reaches; a loop that fails
// is logged. A node without UPnP mappings renews nothing.
#include "nimbrel/node/http_start.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/node/upnp_renewal.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node::test {
namespace {

class HttpStartTest : public NodesTest {
protected:
    struct ManagerHttp {
        bool capable = false;
        std::optional<std::string> addr;
    };
    ManagerHttp manager_http(TestNode& n) {
        return run([](connection::ManagerHandle m) -> asio::awaitable<ManagerHttp> {
            auto locked = co_await m->lock();
            co_return ManagerHttp{locked->http_capable, locked->http_addr};
        }(n->network->conn_mgr));
    }
};

TEST_F(HttpStartTest, AnUnreachableNodeOrOneWithoutALoopStartsNothingAndSetsNoFlag) {
    auto& a = add_node();
    int calls = 0;
    HttpAcceptLoop loop = [&](std::uint16_t, std::shared_ptr<storage::StoragePool>, std::shared_ptr<blob::BlobStore>,
                              std::shared_ptr<runtime::Clock>) -> asio::awaitable<void> {
        ++calls;
        co_return;
    };
    // Reachable through its fixed bind address, but no loop handed over.
    EXPECT_FALSE(start_http_server(a.node, {}));
    // Not reachable: no mapping, no public IPv6, no fixed bind address.
    a->network->bind_addr.reset();
    a->network->upnp_tcp_mapped = false;
    a->network->has_public_v6 = false;
    EXPECT_FALSE(start_http_server(a.node, loop));
    settle(50ms);
    EXPECT_EQ(log.count("HTTP server not started: node is not publicly TCP-reachable"), 1u);
    EXPECT_EQ(log.count("Starting HTTP server"), 0u);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(a->network->conn_handle.is_http_capable());
    EXPECT_EQ(a->network->conn_handle.http_addr(), std::nullopt);
    EXPECT_FALSE(manager_http(a).capable);
}

TEST_F(HttpStartTest, AReachableNodeSetsTheFlagsAndRunsTheLoopItWasHanded) {
    auto& a = add_node();
    const std::uint16_t port = a.bind.port();
    const auto ip = a.bind.address();
    int accepted = 0;
    std::uint16_t given_port = 0;
    HttpAcceptLoop loop = [&](std::uint16_t p, std::shared_ptr<storage::StoragePool> storage,
                              std::shared_ptr<blob::BlobStore> blobs,
                              std::shared_ptr<runtime::Clock> c) -> asio::awaitable<void> {
        given_port = p;
        EXPECT_EQ(storage, a->storage);
        EXPECT_EQ(blobs, a->blob_store);
        EXPECT_EQ(c, a->clock);
        asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor, asio::ip::tcp::endpoint(ip, p));
        for (;;) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            ++accepted;
        }
    };
    ASSERT_TRUE(start_http_server(a.node, loop));
    // The handle's flag and address at once, the manager's soon after.
    EXPECT_TRUE(a->network->conn_handle.is_http_capable());
    EXPECT_EQ(a->network->conn_handle.http_addr(), a->network->http_addr());
    EXPECT_TRUE(drive_until([&] { return manager_http(a).capable; }));
    EXPECT_EQ(manager_http(a).addr, a->network->http_addr());
    EXPECT_EQ(log.count("Starting HTTP server on TCP port " + std::to_string(port)), 1u);

    run([](asio::ip::tcp::endpoint to) -> asio::awaitable<void> {
        asio::ip::tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect(to, asio::use_awaitable);
    }(asio::ip::tcp::endpoint(ip, port)));
    EXPECT_TRUE(drive_until([&] { return accepted == 1; }));
    EXPECT_EQ(given_port, port);
    // The loop ends with the node.
    run(a->close());
    EXPECT_EQ(log.count("HTTP server stopped"), 0u);
}

TEST_F(HttpStartTest, ALoopThatFailsIsLoggedWithItsError) {
    auto& a = add_node();
    HttpAcceptLoop loop = [](std::uint16_t, std::shared_ptr<storage::StoragePool>, std::shared_ptr<blob::BlobStore>,
                             std::shared_ptr<runtime::Clock>) -> asio::awaitable<void> {
        throw Error("Address already in use");
        co_return;
    };
    ASSERT_TRUE(start_http_server(a.node, loop));
    EXPECT_TRUE(drive_until([&] { return log.count("HTTP server stopped: Address already in use") == 1; }));
}

TEST_F(HttpStartTest, ANodeWithoutUpnpMappingsStartsNoRenewal) {
    auto& a = add_node();
    const std::size_t before = a->network->tasks().running();
    EXPECT_FALSE(start_upnp_renewal_cycle(a.node));
    EXPECT_FALSE(start_upnp_tcp_renewal_cycle(a.node));
    EXPECT_EQ(a->network->tasks().running(), before);
}

}  // namespace
}  // namespace nimbrel::node::test
