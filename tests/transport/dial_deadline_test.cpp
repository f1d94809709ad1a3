// A dial's own handshake limit, and a dial given up by its caller: the
// caller's deadline is what ends it, short limits end it early, and a
// cancelled dial leaves no connection behind.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

struct SilentPeer {
    explicit SilentPeer(asio::io_context& io)
        : socket(io, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    EndpointAddr addr() const { return {SecretKey::generate().public_key(), {socket.local_endpoint()}}; }
    asio::ip::udp::socket socket;
};

TEST(TransportDialDeadline, CallersLongerLimitOutlastsTheEndpointsHandshakeTimeout) {
    Pool pool;
    auto cfg = loopback_config();
    cfg.handshake_timeout = 1s;
    auto a = Endpoint::bind(pool.io.get_executor(), std::move(cfg));
    SilentPeer silent(pool.io);
    pool.run([&]() -> asio::awaitable<void> {
        DialOptions opts;
        opts.handshake_timeout = 30s;
        // The caller's own 2 s deadline must be what ends this dial, not the
        // endpoint's 1 s handshake timeout.
        auto result = co_await (a.connect(silent.addr(), opts) || sleep_for(2s));
        EXPECT_EQ(result.index(), 1u) << "the dial ended before the caller's deadline";
        const auto counts = co_await a.attempt_counts();
        EXPECT_EQ(counts.outgoing_handshaking, 0u);
        EXPECT_EQ(counts.connections, 0u) << "the cancelled dial left state behind";
    }());
}

TEST(TransportDialDeadline, ShortLimitsEndTheDialWithAHandshakeTimeout) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());  // 10 s by default
    SilentPeer silent(pool.io);
    pool.run([&]() -> asio::awaitable<void> {
        for (auto limit : {200ms, 2000ms}) {
            DialOptions opts;
            opts.handshake_timeout = limit;
            const auto start = std::chrono::steady_clock::now();
            std::string err;
            try {
                co_await a.connect(silent.addr(), opts);
            } catch (const Error& e) {
                err = e.what();
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(err, "handshake timed out") << limit.count() << " ms";
            EXPECT_GE(took, limit - 5ms);
            EXPECT_LT(took, 8s) << "the endpoint's 10 s limit ended the " << limit.count() << " ms dial";
        }
        EXPECT_EQ((co_await a.attempt_counts()).connections, 0u);
    }());
}

TEST(TransportDialDeadline, CancelledDialsOfAPortScanLeaveNothingBehind) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    SilentPeer silent(pool.io);
    pool.run([&]() -> asio::awaitable<void> {
        // Each dial is given up after 10 ms, as a scanner does.
        for (int i = 0; i < 50; ++i) {
            auto r = co_await (a.connect(silent.addr()) || sleep_for(10ms));
            EXPECT_EQ(r.index(), 1u);
            const auto counts = co_await a.attempt_counts();
            EXPECT_EQ(counts.connections, 0u) << "after dial " << i;
            if (counts.connections != 0) break;
        }
        // The endpoint still dials normally afterwards.
        auto [c, s] = co_await (a.connect(addr_of(b)) && accept_one(b));
        EXPECT_EQ(c.remote_node_id(), b.node_id());
        const auto counts = co_await a.attempt_counts();
        EXPECT_EQ(counts.connections, 1u);
        EXPECT_EQ(counts.outgoing_handshaking, 0u);
    }());
}

}  // namespace
}  // namespace nimbrel::transport::test
