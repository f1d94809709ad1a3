// UPnP mappings against the lab's miniupnpd: a datagram from the internet to
// the mapped port reaches the host behind the gateway, and stops after removal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lab.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/upnp/mapping.hpp"
#include "nimbrel/upnp/miniupnpc_client.hpp"

namespace nimbrel::natlab {
namespace {

constexpr char kUpnpTag[] = "u";
using UpnpLab = LabSuite<kUpnpTag>;

upnp::MiniupnpcConfig lab_gateway(bool accept_unconnected) {
    upnp::MiniupnpcConfig config;
    config.gateway_url = "http://192.0.2.1:2189/rootDesc.xml";
    config.accept_unconnected_gateway = accept_unconnected;
    return config;
}

// The gateway calls of one test: the blocking pool is declared after the
// io_context, so it is joined first and no late job touches a dead context.
struct Gateway {
    explicit Gateway(bool accept_unconnected)
        : mapper(std::make_shared<upnp::PortMapper>(
              std::make_shared<upnp::MiniupnpcClient>(lab_gateway(accept_unconnected)), pool,
              runtime::system_clock())) {}

    template <class T>
    T run(boost::asio::awaitable<T> op) {
        io.restart();
        auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
        io.run();
        return done.get();
    }

    boost::asio::io_context io;
    std::shared_ptr<runtime::BlockingPool> pool = std::make_shared<runtime::BlockingPool>(2);
    std::shared_ptr<upnp::PortMapper> mapper;
};

// A UDP socket bound to `port` on any address, with a short receive timeout.
struct Udp {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    explicit Udp(std::uint16_t port, const char* ip = "0.0.0.0") {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval tv{2, 0};  // a negative check waits this long
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Udp() { ::close(fd); }
    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void send_to(const char* ip, std::uint16_t port) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    bool receive() const {
        char b[16];
        return ::recv(fd, b, sizeof b, 0) > 0;
    }
};

// Whether a datagram sent from the internet to the gateway's `port` reaches `host`.
bool reaches_host(const Lab& lab, const Udp& host, std::uint16_t port) {
    lab.in_netns("inet", [&] { Udp(0, "198.51.100.3").send_to("203.0.113.15", port); });
    return host.receive();
}

TEST_F(UpnpLab, GatewayReportingItselfUnconnectedIsRefusedByDefault) {
    lab().in_netns("h-upnp", [&] {
        Gateway gw(false);
        auto& mapper = gw.mapper;
        EXPECT_FALSE(gw.run(mapper->try_upnp_mapping(46000)).has_value());
    });
}

TEST_F(UpnpLab, FixedPortMappingForwardsUntilRemoved) {
    lab().in_netns("h-upnp", [&] {
        Gateway gw(true);
        auto& mapper = gw.mapper;
        Udp host(0);
        auto local = host.port();
        auto mapping = gw.run(mapper->try_upnp_mapping(local));
        ASSERT_TRUE(mapping.has_value());
        EXPECT_EQ(mapping->external_addr.address().to_string(), "203.0.113.15");
        EXPECT_EQ(mapping->external_addr.port(), local);
        EXPECT_EQ(mapping->local_port, local);
        EXPECT_TRUE(reaches_host(lab(), host, local));
        EXPECT_TRUE(gw.run(mapper->renew_upnp_mapping(local, local)));
        EXPECT_TRUE(gw.run(mapper->try_upnp_tcp_mapping(local, local)));

        gw.run(mapper->remove_upnp_mapping(local));
        EXPECT_FALSE(reaches_host(lab(), host, local));
        // Closed: a renewal after the removal maps nothing again.
        EXPECT_FALSE(gw.run(mapper->renew_upnp_mapping(local, local)));
        EXPECT_FALSE(reaches_host(lab(), host, local));
    });
}

TEST_F(UpnpLab, RefusedExternalPortFallsBackToAnyPort) {
    lab().in_netns("h-upnp", [&] {
        Gateway gw(true);
        auto& mapper = gw.mapper;
        Udp host(30500);  // the gateway refuses external ports 30000-30999
        auto mapping = gw.run(mapper->try_upnp_mapping(30500));
        ASSERT_TRUE(mapping.has_value());
        auto external = mapping->external_addr.port();
        EXPECT_TRUE(external < 30000 || external > 30999) << external;
        EXPECT_EQ(mapping->local_port, 30500);
        EXPECT_TRUE(reaches_host(lab(), host, external));
        EXPECT_TRUE(gw.run(mapper->try_upnp_tcp_mapping(30500, external)));
        gw.run(mapper->remove_upnp_mapping(external));
        EXPECT_FALSE(reaches_host(lab(), host, external));
    });
}

}  // namespace
}  // namespace nimbrel::natlab
