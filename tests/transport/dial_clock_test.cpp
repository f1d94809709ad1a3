// The transport on the virtual clock: handshake and idle limits counted in
// virtual time, so minutes of limits run in milliseconds while the
// datagrams themselves still cross real loopback sockets.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport::test {
namespace {

struct VirtualWorld {
    asio::io_context io;
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(io);

    EndpointConfig config() {
        auto c = loopback_config();
        c.clock = clock;
        c.keep_alive = std::chrono::milliseconds(0);
        return c;
    }
    // Runs ready work, datagrams included, until fut is ready (virtual time
    // stands still); a real-time bound only guards against a hang.
    template <typename T>
    bool settle(std::future<T>& fut, std::chrono::seconds bound = 20s) {
        const auto give_up = std::chrono::steady_clock::now() + bound;
        while (fut.wait_for(0s) != std::future_status::ready) {
            clock->run_until_idle();
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Whether fut is still pending `before` from now in virtual time, and
    // done once `after` more have passed.
    template <typename T>
    bool ends_between(std::future<T>& fut, std::chrono::seconds before, std::chrono::seconds after) {
        quiesce();
        clock->advance(before);
        quiesce();
        if (fut.wait_for(0s) == std::future_status::ready) {
            ADD_FAILURE() << "ended before " << before.count() << " s";
            return false;
        }
        clock->advance(after);
        return settle(fut);
    }
    bool connect(Endpoint& a, Endpoint& b, Connection& client, Connection& server) {
        auto both = [&]() -> asio::awaitable<void> {
            auto [c, s] = co_await (a.connect(addr_of(b)) && accept_one(b));
            client = c;
            server = s;
        };
        auto done = asio::co_spawn(io, both(), asio::use_future);
        if (!settle(done)) return false;
        done.get();
        return true;
    }
    // Runs ready work a little while without waiting for anything in particular.
    void quiesce() {
        for (int i = 0; i < 20; ++i) {
            clock->run_until_idle();
            std::this_thread::sleep_for(1ms);
        }
    }
};

TEST(TransportClock, HandshakeLimitRunsOnTheEndpointsClock) {
    VirtualWorld w;
    auto a = Endpoint::bind(w.io.get_executor(), w.config());
    asio::ip::udp::socket silent(w.io, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    DialOptions opts;
    opts.handshake_timeout = 15s;
    // Named, so that the coroutine's captures outlive the statement.
    auto dialler = [&]() -> asio::awaitable<std::string> {
            EndpointAddr target{SecretKey::generate().public_key(), {silent.local_endpoint()}};
            try {
                co_await a.connect(target, opts);
            } catch (const Error& e) {
                co_return e.what();
            }
        co_return "";
    };
    auto dial = asio::co_spawn(w.io, dialler(), asio::use_future);
    ASSERT_TRUE(w.ends_between(dial, 14s, 2s));
    EXPECT_EQ(dial.get(), "handshake timed out");
}

TEST(TransportClock, IdleLimitRunsOnTheEndpointsClock) {
    VirtualWorld w;
    auto a = Endpoint::bind(w.io.get_executor(), w.config());  // idle limit 45 s
    auto b = Endpoint::bind(w.io.get_executor(), w.config());
    Connection client, server;  // both kept: a dropped handle closes its end
    ASSERT_TRUE(w.connect(a, b, client, server));
    auto closed = asio::co_spawn(w.io, client.closed(), asio::use_future);
    ASSERT_TRUE(w.ends_between(closed, 40s, 10s));
    EXPECT_EQ(closed.get().text, "timed out");
}

TEST(TransportClock, PeersCloseIsFollowedByADrainingPeriod) {
    // The closed connection keeps its ids a while (its peer's last packets
    // find it, not a stranger that answers with a reset), then goes.
    VirtualWorld w;
    auto a = Endpoint::bind(w.io.get_executor(), w.config());
    auto b = Endpoint::bind(w.io.get_executor(), w.config());
    Connection client, server;  // both kept: a dropped handle closes its end
    ASSERT_TRUE(w.connect(a, b, client, server));
    server.close(7, "bye");
    auto closed = asio::co_spawn(w.io, client.closed(), asio::use_future);
    ASSERT_TRUE(w.settle(closed));
    EXPECT_EQ(closed.get().text, "closed by peer: code 7 (bye)");
    auto kept = asio::co_spawn(w.io, a.attempt_counts(), asio::use_future);
    ASSERT_TRUE(w.settle(kept));
    EXPECT_EQ(kept.get().connections, 1u) << "no draining period";
    w.clock->advance(5s);
    auto gone = asio::co_spawn(w.io, a.attempt_counts(), asio::use_future);
    ASSERT_TRUE(w.settle(gone));
    EXPECT_EQ(gone.get().connections, 0u);
}

}  // namespace
}  // namespace nimbrel::transport::test
