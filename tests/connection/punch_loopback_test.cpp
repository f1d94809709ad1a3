// Punches between real endpoints on loopback: the parallel punch connects
// past addresses that do not answer, and the scanner finds the peer's port
// when the address it was given is a few ports off, as behind a NAT that
// mapped the peer elsewhere.
#include <gtest/gtest.h>

#include <mutex>

#include "transport/support.hpp"
#include "nimbrel/connection/port_scan_punch.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/util/address_text.hpp"

namespace nimbrel::connection {
namespace {

using namespace transport::test;
using transport::Connection;
using transport::Endpoint;

// Accepts every attempt on `ep` until it closes, keeping the connections.
struct Accepted {
    std::mutex mutex;
    std::vector<Connection> connections;
};

asio::awaitable<void> accept_all(Endpoint ep, std::shared_ptr<Accepted> into) {
        for (;;) {
            transport::Incoming incoming;
            try {
                incoming = co_await ep.accept();
            } catch (...) {
                co_return;  // closed
            }
            try {
                auto c = co_await incoming.accept();
                std::lock_guard lock(into->mutex);
                into->connections.push_back(std::move(c));
            } catch (...) {
            }
        }
}

std::string text_of(const transport::UdpEndpoint& e) { return util::socket_address_text(e); }

TEST(PunchLoopback, ParallelPunchConnectsPastAddressesThatDoNotAnswer) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    // A socket that never answers: the dial to it runs into its limit.
    asio::ip::udp::socket silent(pool.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(pool.io, accept_all(b, std::make_shared<Accepted>()), asio::detached);
    auto dialer = endpoint_dialer(a, runtime::system_clock());
    std::vector<std::string> candidates{"no address", text_of(silent.local_endpoint()),
                                        text_of(b.bound_sockets().front())};
    auto got = pool.run([&]() -> asio::awaitable<std::optional<Connection>> {
        co_return co_await hole_punch_parallel(dialer, b.node_id(), candidates);
    }());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->remote_node_id(), b.node_id());
    EXPECT_EQ(got->remote_address(), b.bound_sockets().front());
    pool.run([&]() -> asio::awaitable<void> {
        co_await a.close();
        co_await b.close();
    }());
}

TEST(PunchLoopback, ScannerFindsThePeersPortNearTheOneItWasGiven) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    asio::co_spawn(pool.io, accept_all(b, std::make_shared<Accepted>()), asio::detached);
    auto real = b.bound_sockets().front();
    // Three ports off, on whichever side stays in range: the walk reaches
    // the real port within its first seven dials.
    auto off = real;
    off.port(real.port() <= 65532 ? real.port() + 3 : real.port() - 3);
    // The node gives each scan dial 200 ms of real time, which a loaded
    // machine may miss; here each has 5 s, so the outcome is the walk's.
    auto dialer = endpoint_dialer(a, runtime::system_clock(), std::chrono::seconds(5));
    std::vector<std::string> candidates{text_of(off)};
    types::NatProfile hard{types::NatMapping::Edm, types::NatFiltering::PortRestricted};
    auto got = pool.run([&]() -> asio::awaitable<std::optional<Connection>> {
        co_return co_await hole_punch_with_scanning(dialer, b.node_id(), candidates, hard, hard);
    }());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->remote_node_id(), b.node_id());
    EXPECT_EQ(got->remote_address(), real);
    EXPECT_EQ(scanner_semaphore().available(), 1u);
    pool.run([&]() -> asio::awaitable<void> {
        co_await a.close();
        co_await b.close();
    }());
}

}  // namespace
}  // namespace nimbrel::connection
