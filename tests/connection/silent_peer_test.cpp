// Real QUIC endpoints on 127.0.0.1: a mesh entry and a session of the same
// peer, and a peer that accepts a connection but never answers, which holds
// the actor's queue up for the probe's limit and no longer; a silent holder
// of an exchange, which holds only its own requester; a long worm search,
// which runs beside the actor and ends with it.
#include "fake_services.hpp"
#include "fixture.hpp"
#include "nimbrel/connection/conn_handle.hpp"
#include "transport/support.hpp"

namespace nimbrel::connection::test {
namespace {

namespace tt = transport::test;
using namespace boost::asio::experimental::awaitable_operators;

class SilentPeerTest : public ConnectionTest {
protected:
    tt::Pair net;  // a: this node's side, b: the peer
};

TEST_F(SilentPeerTest, GetAnyConnectionPrefersTheMeshEntryOverTheSession) {
    auto second = net.pool.run([this]() -> asio::awaitable<transport::Connection> {
        auto both = co_await (net.a.connect(tt::addr_of(net.b)) && tt::accept_one(net.b));
        co_return std::get<0>(both);
    }());
    ConnectionManager m(config());
    NodeId peer = net.b.node_id();
    m.add_session(peer, second, std::nullopt, SessionReachMethod::Direct);
    EXPECT_EQ(m.get_any_connection(peer), second);
    ASSERT_TRUE(m.accept_connection(peer, net.client, std::nullopt));
    EXPECT_EQ(m.get_any_connection(peer), net.client);
    EXPECT_FALSE(net.client == second);
    EXPECT_FALSE(m.get_any_connection(id_of(1)).has_value());
}

TEST_F(SilentPeerTest, ASilentPeerDelaysTheNextRequestByTheProbeLimitOnly) {
    auto services = std::make_shared<FakeServices>();
    auto conn = net.client;
    services->probe_data = [conn] { return AnchorProbeData{conn.remote_node_id(), conn, "127.0.0.1:1", {}}; };
    // The probe asks on a stream the peer never answers.
    services->run_probe = [](AnchorProbeData data) -> asio::awaitable<AnchorProbeOutcome> {
        auto stream = co_await data.anchor_conn.open_bi();
        std::array<std::uint8_t, 1> byte{0xC3};
        co_await stream.send.write_all(byte);
        std::array<std::uint8_t, 5> header{};
        co_await stream.recv.read_exact(header);
        co_return AnchorProbeOutcome{true, std::nullopt, true};
    };
    ConnHandle handle = start_connection_actor(io.get_executor(), make(), services, clock);
    std::vector<std::string> order;
    std::optional<bool> probed;
    auto probe = [&]() -> asio::awaitable<void> {
        probed = co_await handle.initiate_anchor_probe();
        order.push_back("probe");
    };
    auto count = [&]() -> asio::awaitable<void> {
        co_await handle.connection_count();
        order.push_back("count");
    };
    auto probing = spawn(probe());
    auto counting = spawn(count());
    // Let the probe reach the peer; the count waits behind it.
    ASSERT_TRUE(drive_until([&] { return clock->sleepers() > 0; }));
    EXPECT_TRUE(order.empty());
    clock->advance(19'999ms);
    EXPECT_TRUE(order.empty());
    clock->advance(2ms);
    ASSERT_TRUE(drive_until([&] { return probing->done && counting->done; }));
    EXPECT_EQ(order, (std::vector<std::string>{"probe", "count"}));
    EXPECT_EQ(probed, false);  // out of time: reported unreachable, counted as failed
    // The actor ends with its last handle and lets the connection go, so the
    // endpoints can close.
    handle = ConnHandle(runtime::Sender<ConnCommand>{});
    services->probe_data = nullptr;
    settle();
}

// A peer that takes an engagement fetch's request and never answers holds
// that fetch to its limit; the actor answers everyone else meanwhile.
TEST_F(SilentPeerTest, ASilentHolderHoldsOnlyItsOwnExchange) {
    auto services = std::make_shared<FakeServices>();
    auto clock_ref = clock;
    services->engagement = [clock_ref]() -> asio::awaitable<std::uint64_t> {
        co_await clock_ref->sleep(std::chrono::hours(1));
        co_return 0;
    };
    ConnHandle handle = start_connection_actor(io.get_executor(), make(), services, clock);
    std::vector<std::string> order;
    std::string pull_error;
    auto pull = [&]() -> asio::awaitable<void> {
        try {
            co_await handle.fetch_engagement_from_peer(id_of(1));
        } catch (const std::exception& e) {
            pull_error = e.what();
        }
        order.push_back("pull");
    };
    auto count = [&]() -> asio::awaitable<void> {
        co_await handle.connection_count();
        order.push_back("count");
    };
    auto pulling = spawn(pull());
    ASSERT_TRUE(drive_until([&] { return clock->sleepers() >= 2; }));  // the fetch and its limit
    auto counting = spawn(count());
    ASSERT_TRUE(drive_until([&] { return counting->done; }, 5s)) << "the count waited behind the silent fetch";
    EXPECT_EQ(order, std::vector<std::string>{"count"});
    clock->advance(30s);
    ASSERT_TRUE(drive_until([&] { return pulling->done; }));
    EXPECT_EQ(order, (std::vector<std::string>{"count", "pull"}));
    EXPECT_EQ(pull_error, "engagement fetch timed out (30s)");
    handle = ConnHandle(runtime::Sender<ConnCommand>{});
    settle();
}

// A worm search that takes long runs beside the actor's other commands, as a
// task of the actor's: it ends with the actor, its requester told so.
TEST_F(SilentPeerTest, ALongWormSearchRunsBesideTheActorAndEndsWithIt) {
    auto services = std::make_shared<FakeServices>();
    auto clock_ref = clock;
    services->worm = [clock_ref]() -> asio::awaitable<void> { co_await clock_ref->sleep(std::chrono::hours(1)); };
    ConnHandle handle = start_connection_actor(io.get_executor(), make(), services, clock);
    std::string search_error;
    auto search = [&]() -> asio::awaitable<void> {
        try {
            co_await handle.worm_lookup(id_of(1));
            search_error = "answered";
        } catch (const std::exception& e) {
            search_error = e.what();
        }
    };
    auto count = [&]() -> asio::awaitable<void> { co_await handle.connection_count(); };
    auto searching = spawn(search());
    ASSERT_TRUE(drive_until([&] { return clock->sleepers() >= 1; }));
    auto counting = spawn(count());
    ASSERT_TRUE(drive_until([&] { return counting->done; }, 5s)) << "the count waited behind the search";
    EXPECT_FALSE(searching->done);
    // The last handle goes: the actor ends, and the search with it, long
    // before its hour.
    handle = ConnHandle(runtime::Sender<ConnCommand>{});
    ASSERT_TRUE(drive_until([&] { return searching->done; }, 5s)) << "the search outlived the actor";
    EXPECT_NE(search_error, "answered");
    EXPECT_EQ(clock->sleepers(), 0u);
    settle();
}

}  // namespace
}  // namespace nimbrel::connection::test
