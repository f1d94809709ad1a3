// Start-up of the network front: what a fixed bind address skips and what a
// node behind a (scripted) UPnP gateway and a loopback STUN responder gets.
#include <atomic>

#include "net_fixture.hpp"
#include "nimbrel/upnp/igd.hpp"
#include "stun/fake_stun.hpp"

namespace nimbrel::network::test {
namespace {

// A gateway in process: counts searches, grants every mapping asked for.
struct StartGateway {
    // The two atomics are used without the lock; `mutex` guards only `calls`, which holds adds and
    // deletes in order, such as "udp 4000->4000 nimbrel" and then "delete udp 4000".
    std::atomic<int> searches{0};
    std::atomic<bool> failing{false};  // every add fails from now on
    std::mutex mutex;
    std::vector<std::string> calls;
};

// Holds no state but the shared gateway, so what a session does stays visible to the test after
// the session is gone.
class StartSession final : public upnp::IgdSession {
public:
    explicit StartSession(std::shared_ptr<StartGateway> g) : g_(std::move(g)) {}
    std::string external_ip() override { return "203.0.113.7"; }
    void add_port(upnp::Protocol p, std::uint16_t ext, std::uint16_t in, std::uint32_t, const std::string& d) override {
        // Throws before anything is recorded, so a refused mapping leaves no entry in `calls`.
        if (g_->failing) throw Error("ConflictInMappingEntry");
        std::lock_guard lock(g_->mutex);
        g_->calls.push_back(std::string(p == upnp::Protocol::Udp ? "udp " : "tcp ") + std::to_string(ext) + "->" +
                            std::to_string(in) + " " + d);
    }
    // Grants the internal port as the external one and records nothing, so a mapping obtained this
    // way would be missing from `calls`.
    std::uint16_t add_any_port(upnp::Protocol, std::uint16_t in, std::uint32_t, const std::string&) override {
        return in;
    }
    // The "delete " prefix sets removals apart from adds; the anchor test counts removals by it.
    void delete_port(upnp::Protocol p, std::uint16_t ext) override {
        std::lock_guard lock(g_->mutex);
        g_->calls.push_back(std::string("delete ") + (p == upnp::Protocol::Udp ? "udp " : "tcp ") +
                            std::to_string(ext));
    }

private:
    std::shared_ptr<StartGateway> g_;
};

class StartClient final : public upnp::IgdClient {
public:
    explicit StartClient(std::shared_ptr<StartGateway> g) : g_(std::move(g)) {}
    std::unique_ptr<upnp::IgdSession> search() override {
        // Counted before the session is made, so a count of 0 means that no search was even begun.
        ++g_->searches;
        return std::make_unique<StartSession>(g_);
    }

private:
    std::shared_ptr<StartGateway> g_;
};

class StartupTest : public NetworkTest {
protected:
    // A node without a fixed address behind `gateway`, asking `stun_server`.
    NetNode& add_unbound_node(const std::shared_ptr<StartGateway>& gateway,
                              const stun::test::FakeStunServer& stun_server) {
        // Placed in the fixture's deque, so teardown closes this node like the others, and the
        // returned reference stays valid when more nodes are added.
        auto& n = nodes.emplace_back();
        auto options = n.temp.options();
        options.clock = storage::clock_fn(clock);
        n.pool = storage::StoragePool::open(n.temp.path(), options);
        n.activity_log = std::make_shared<activity::ActivityLog>(clock);
        auto key = transport::SecretKey::generate();
        // `bind_addr` is left unset on purpose: that is the difference from `add_node` that lets
        // start-up go on to UPnP and STUN.
        NetworkParams params(key);
        params.storage = n.pool;
        params.activity_log = n.activity_log;
        params.stream_handler = n.handler;
        params.clock = clock;
        params.transport_executor = transport_pool.io.get_executor();
        // Has to come before the lines below, since it replaces the whole settings object, with
        // UPnP off and STUN pointed at port 9 on loopback.
        params.settings = quiet_settings();
        // The same responder is listed twice, so one start-up sends it two requests, and it can
        // give each a different answer.
        params.settings.stun.servers = {stun_server.address(), stun_server.address()};
        params.settings.upnp.enabled = true;
        params.settings.upnp.client = std::make_shared<StartClient>(gateway);
        params.settings.upnp.blocking_threads = 1;
        n.net = run(Network::create(io.get_executor(), std::move(params)));
        return n;
    }
};

TEST_F(StartupTest, FixedBindIsPublicEimWithoutStunOrUpnp) {
    stun::test::FakeStunServer stun_server([](const asio::ip::udp::endpoint& from) {
        return stun::test::Answer(from);
    });
    auto gateway = std::make_shared<StartGateway>();
    // Both services are switched on and reachable here, so the zero counts below are due to the
    // fixed bind address and not to the fixture's quiet settings.
    auto& n = add_node([&](NetworkSettings& s) {
        s.stun.servers = {stun_server.address(), stun_server.address()};
        s.upnp.enabled = true;
        s.upnp.client = std::make_shared<StartClient>(gateway);
    });
    // Gives any task started late the chance to send a request or begin a search before the counts
    // are read.
    settle(100ms);
    EXPECT_EQ(stun_server.requests(), 0);
    EXPECT_EQ(gateway->searches.load(), 0);
    EXPECT_FALSE(n.net->upnp_mapping);
    EXPECT_FALSE(n.net->upnp_tcp_mapped);
    EXPECT_FALSE(n.net->port_mapper);

    auto profile = run(n.net->conn_handle.our_nat_profile());
    EXPECT_EQ(run(n.net->conn_handle.nat_type()), types::NatType::Public);
    // Endpoint-independent mapping is reported although no STUN request was made, so it follows
    // from the fixed bind and not from a measurement.
    EXPECT_EQ(profile.mapping, types::NatMapping::Eim);
    EXPECT_EQ(n.net->node_id, n.net->endpoint.node_id());
    EXPECT_EQ(run(n.net->conn_handle.our_node_id()), n.net->node_id);

    // 127.0.0.x is not public: an ordinary node, whose bind address still
    // serves HTTP.
    EXPECT_FALSE(n.net->is_anchor());
    EXPECT_TRUE(n.net->http_capable);
    EXPECT_EQ(n.net->device_role, types::DeviceRole::Available);
    EXPECT_EQ(n.net->conn_handle.device_role(), types::DeviceRole::Available);
    EXPECT_TRUE(n.has_activity("NAT: public, mapping: eim, not public"));
    EXPECT_EQ(logged("Network started (v2)").size(), 1u);
    EXPECT_EQ(logged("http_capable=true").size(), 1u);
    EXPECT_EQ(logged("role=available").size(), 1u);
}

TEST_F(StartupTest, BusyBindAddressFailsWithTheTransportsError) {
    // Stays open for the whole test and so keeps its port taken. The port in `a.bind` is a real
    // one; with port 0 the second bind would simply be given another.
    auto& a = add_node();
    auto key = transport::SecretKey::generate();
    NetworkParams params(key);
    // Pool and handler are borrowed from `a`, and no NetNode is added: the create is expected to
    // fail, so there is no second network for teardown to close.
    params.storage = a.pool;
    params.bind_addr = a.bind;
    params.stream_handler = a.handler;
    params.clock = clock;
    params.transport_executor = transport_pool.io.get_executor();
    params.settings = quiet_settings();
    std::string error;
    try {
        run(Network::create(io.get_executor(), std::move(params)));
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Only the presence of an error text is checked, as its wording is the transport's own.
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(logged("Network started").size(), 1u);  // only the first node's
}

TEST_F(StartupTest, UpnpMappingMakesAnAnchorAndOverridesStun) {
    // Two different mapped ports: STUN alone would call this NAT hard.
    std::atomic<int> asked{0};
    stun::test::FakeStunServer stun_server([&](const asio::ip::udp::endpoint& from) {
        // The first request is told port 50000 and the second 50001. `asked` is captured by
        // reference and declared before the server, so it is destroyed after it.
        return stun::test::Answer(asio::ip::udp::endpoint(from.address(), 50000 + asked++));
    });
    auto gateway = std::make_shared<StartGateway>();
    auto& n = add_unbound_node(gateway, stun_server);

    const auto port = n.net->bound_port();
    // The expected strings below are all built from this port, so a zero would make them
    // meaningless.
    ASSERT_NE(port, 0);
    // STUN was still asked twice: the mapping overrides its result and does not skip the probe.
    EXPECT_EQ(stun_server.requests(), 2);
    ASSERT_TRUE(n.net->upnp_mapping);
    EXPECT_EQ(n.net->upnp_mapping->external_addr,
              asio::ip::udp::endpoint(asio::ip::make_address("203.0.113.7"), port));
    EXPECT_TRUE(n.net->upnp_tcp_mapped);
    {
        // The lock is scoped to this block because `close` further down leads to `delete_port`,
        // which takes the same mutex.
        std::lock_guard lock(gateway->mutex);
        // Whole-vector equality also fixes the order, UDP before TCP, and rules out any further
        // call during start-up.
        EXPECT_EQ(gateway->calls, (std::vector<std::string>{
                                      "udp " + std::to_string(port) + "->" + std::to_string(port) + " nimbrel",
                                      "tcp " + std::to_string(port) + "->" + std::to_string(port) + " nimbrel-http"}));
    }
    EXPECT_TRUE(n.net->is_anchor());
    EXPECT_EQ(n.net->device_role, types::DeviceRole::Persistent);
    EXPECT_EQ(run(n.net->conn_handle.nat_type()), types::NatType::Public);
    EXPECT_EQ(run(n.net->conn_handle.our_nat_profile()).mapping, types::NatMapping::Eim);
    // The "hard" in this line shows that the two differing ports were judged before the override
    // replaced the result.
    EXPECT_EQ(logged("NAT type override: hard → Public (UPnP mapped)").size(), 1u);
    EXPECT_EQ(run(n.net->conn_handle.upnp_external_addr()), n.net->upnp_mapping->external_addr);

    // The mapped address comes first in what is advertised and is the HTTP address.
    const std::string mapped = "203.0.113.7:" + std::to_string(port);
    // Must be an ASSERT, since `front()` on an empty vector is undefined.
    ASSERT_FALSE(n.net->our_addresses().empty());
    EXPECT_EQ(n.net->our_addresses().front(), mapped);
    EXPECT_EQ(n.net->http_addr(), mapped);

    // Whether the host itself has a public address decides which log says
    // why this node is an anchor; either way the activity log has the NAT.
    bool host_public = false;
    for (const auto& a : n.net->endpoint.direct_addresses()) host_public = host_public || is_publicly_routable(a);
    if (!host_public) {
        EXPECT_TRUE(n.has_activity("UPnP mapping acquired: " + mapped + " → :" + std::to_string(port) +
                                   ", auto-anchor enabled"));
    }
    bool nat_entry = false;
    // `rfind(text, 0) == 0` is a prefix test; the prefix stops after "v4" because the rest of the
    // entry may vary with the host.
    for (const auto& m : n.activity()) nat_entry = nat_entry || m.rfind("NAT: public, mapping: eim, public (v4", 0) == 0;
    EXPECT_TRUE(nat_entry);

    // Closing removes the UDP mapping, never the TCP one.
    run(n.net->close());
    // Locked only once `close` has returned, for the reason given above. Teardown closes this
    // network again, so `close` has to bear a second call.
    std::lock_guard lock(gateway->mutex);
    EXPECT_EQ(gateway->calls.back(), "delete udp " + std::to_string(port));
    // One removal in total, which is the UDP one checked just above, so the TCP mapping was left
    // in place.
    EXPECT_EQ(std::count_if(gateway->calls.begin(), gateway->calls.end(),
                            [](const std::string& c) { return c.rfind("delete", 0) == 0; }),
              1);
}

TEST_F(StartupTest, LostUpnpLeaseEndsTheAnchorRoleWithAnActivityEntry) {
    stun::test::FakeStunServer stun_server([](const asio::ip::udp::endpoint& from) { return stun::test::Answer(from); });
    auto gateway = std::make_shared<StartGateway>();
    auto& n = add_unbound_node(gateway, stun_server);
    ASSERT_TRUE(n.net->upnp_mapping);
    ASSERT_TRUE(n.net->is_anchor());
    // Set only after start-up, so the first mapping is granted and just the renewals fail.
    gateway->failing = true;
    ASSERT_TRUE(n.net->start_udp_renewal(900));
    const std::string lost = "UPnP lease lost after 3 renewal failures, auto-anchor disabled";
    // The renewal failures are logged under "node", while the fixture's sink listens to "network"
    // only, so this test attaches a sink of its own.
    auto sink_node = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    util::logger("node")->sinks().push_back(sink_node);
    // Counts afresh over all the lines kept in the sink, so it gives a running total, which the
    // loop below compares with 1, 2 and 3.
    auto failed_renewals = [&] {
        int count = 0;
        for (const auto& line : sink_node->last_formatted())
            if (line.find("UPnP: renewal failed") != std::string::npos) ++count;
        return count;
    };
    // Renewals at once, after 900 s and after 1800 s, each awaited before
    // time moves on: the third failure ends it.
    for (int failures = 1; failures <= 3; ++failures) {
        ASSERT_TRUE(drive_until([&] { return failed_renewals() >= failures; })) << failures;
        // Moves only the virtual clock: 0 to 900 s after the first failure, then to 1800 s after
        // the second. None is needed after the third, and no real time is spent waiting.
        if (failures < 3) clock->advance(900s);
    }
    // The logger is looked up by name and outlives this test, so the sink is taken off again, or
    // it would go on collecting lines from later tests.
    auto& node_sinks = util::logger("node")->sinks();
    node_sinks.erase(std::remove(node_sinks.begin(), node_sinks.end(), sink_node), node_sinks.end());
    // The third failure line may be logged before the role is given up, so the test waits for the
    // activity entry before it looks at `is_anchor`.
    ASSERT_TRUE(drive_until([&] { return n.has_activity(lost); }));
    EXPECT_FALSE(n.net->is_anchor());
    // The wait above has already proved that the entry exists, so the level check in this loop is
    // sure to run.
    for (const auto& e : n.activity_log->entries()) {
        if (e.message == lost) {
            EXPECT_EQ(e.level, activity::ActivityLevel::Warn);
        }
    }
}

}  // namespace
}  // namespace nimbrel::network::test
