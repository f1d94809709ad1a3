// The address rules: which addresses are publicly routable, which of the
// node's own are advertised, the HTTP address and the bound port; and the
// same rules as a loopback node reports them.
#include <gtest/gtest.h>

#include "net_fixture.hpp"
#include "nimbrel/network/addresses.hpp"

namespace nimbrel::network::test {
namespace {

// Checks the address rules on literal endpoints first, with tables that set the input beside the
// expected answer, and then on running nodes. The rule tests need no node: they call free
// functions, and `ep` builds their endpoints from numeric text, so a mistyped address throws
// instead of being looked up as a name. The node tests start nodes through the `NetworkTest`
// fixture and compare what each one reports with the endpoint it was bound to. The last test
// leaves addresses and covers calls that must return at once, whether or not the log is held or a
// receiver is set.
asio::ip::udp::endpoint ep(const std::string& ip, std::uint16_t port) {
    return {asio::ip::make_address(ip), port};
}

TEST(AddressRules, PubliclyRoutable) {
    struct Case {
        const char* ip;
        bool routable;
    };
    const Case cases[] = {
        {"172.15.255.255", true}, {"172.16.0.0", false},     {"172.20.0.5", false},
        {"172.31.255.255", false}, {"172.32.0.0", true},     {"169.254.1.1", false},
        {"169.253.1.1", true},     {"0.0.0.0", false},       {"0.0.0.1", true},
        {"255.255.255.255", false}, {"255.255.255.254", true}, {"100.64.0.1", true},
        {"10.0.0.2", false},       {"127.0.0.1", false},     {"127.255.0.9", false},
        {"192.168.1.5", false},    {"192.169.1.5", true},    {"224.0.0.251", true},
        {"8.8.8.8", true},         {"::", false},            {"::1", false},
        {"fe80::1", false},        {"febf::1", false},       {"fec0::1", true},
        {"fd00::1", true},         {"2001:db8::5", true},    {"::ffff:10.0.0.1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_publicly_routable(asio::ip::make_address(c.ip)), c.routable) << c.ip;
        // The endpoint overload must agree with the address overload; the port plays no part in
        // the answer.
        EXPECT_EQ(is_publicly_routable(ep(c.ip, 4433)), c.routable) << c.ip;
    }
}

TEST(AddressRules, AdvertisedFilter) {
    struct Case {
        const char* ip;
        bool kept;
    };
    const Case cases[] = {
        {"10.0.0.2", true},     {"192.168.1.5", true},  {"172.15.0.5", true},  {"172.16.0.5", false},
        {"172.17.0.1", false},  {"172.20.0.5", false},  {"172.31.0.1", false}, {"172.32.0.1", true},
        {"127.0.0.1", false},   {"127.1.2.3", false},   {"0.0.0.0", false},    {"169.254.3.4", false},
        {"203.0.113.9", true},  {"::", false},          {"::1", false},        {"fe80::1", false},
        {"fd00::1", true},      {"2001:db8::5", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_advertisable(asio::ip::make_address(c.ip)), c.kept) << c.ip;
}

TEST(AddressRules, OurAddressesOrderAndDuplicates) {
    const std::vector<asio::ip::udp::endpoint> bound{ep("0.0.0.0", 4433), ep("10.0.0.2", 4433),
                                                     ep("172.17.0.1", 4433)};
    const std::vector<asio::ip::udp::endpoint> direct{ep("10.0.0.2", 4433), ep("192.168.1.5", 4433),
                                                      ep("172.16.0.5", 4433), ep("172.32.0.1", 4433),
                                                      ep("10.0.0.2", 5555), ep("fe80::1", 4433),
                                                      ep("2001:db8::5", 4433)};
    EXPECT_EQ(advertised_addresses(std::nullopt, bound, direct),
              (std::vector<std::string>{"10.0.0.2:4433", "192.168.1.5:4433", "172.32.0.1:4433", "10.0.0.2:5555",
                                        "[2001:db8::5]:4433"}));
    // The mapped address comes first even where the filter would drop it.
    EXPECT_EQ(advertised_addresses(ep("127.0.0.1", 9000), {}, {ep("10.0.0.2", 4433)}),
              (std::vector<std::string>{"127.0.0.1:9000", "10.0.0.2:4433"}));
    EXPECT_TRUE(advertised_addresses(std::nullopt, {ep("127.0.0.1", 1)}, {ep("::1", 1)}).empty());
}

TEST(AddressRules, HttpAddress) {
    using V = std::vector<asio::ip::udp::endpoint>;
    // Port 9000 appears in no expected result, which shows that the port comes from the bind or
    // from a socket, not from the direct address.
    const auto v6 = ep("2001:db8::5", 9000);
    struct Case {
        const char* name;
        std::optional<asio::ip::udp::endpoint> upnp, bind;
        V bound;
        bool public_v6;
        V direct;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"mapping first", ep("203.0.113.7", 41000), ep("127.0.0.1", 4433), {}, true, {v6}, "203.0.113.7:41000"},
        {"loopback bind as given", std::nullopt, ep("127.0.0.1", 4433), {}, false, {}, "127.0.0.1:4433"},
        {"unspecified bind, unspecified socket", std::nullopt, ep("0.0.0.0", 4433), {ep("0.0.0.0", 4433)}, false,
         {}, std::nullopt},
        {"unspecified bind, loopback socket", std::nullopt, ep("0.0.0.0", 4433), {ep("127.0.0.1", 4433)}, false,
         {}, std::nullopt},
        {"unspecified bind, no socket", std::nullopt, ep("::", 4433), {}, false, {}, std::nullopt},
        {"v6 bind takes the socket's address", std::nullopt, ep("::", 4433), {v6}, false, {}, "[2001:db8::5]:4433"},
        {"v4 bind takes the socket's address", std::nullopt, ep("0.0.0.0", 4433), {ep("10.1.2.3", 1)}, false, {},
         "10.1.2.3:4433"},
        {"public v4 only gives none", std::nullopt, std::nullopt, {ep("0.0.0.0", 7000)}, false,
         {ep("8.8.8.8", 7000)}, std::nullopt},
        {"public v6: first v6 direct, first socket's port", std::nullopt, std::nullopt,
         {ep("0.0.0.0", 7000), ep("::", 7001)}, true, {ep("8.8.8.8", 1), ep("fe80::1", 2), v6},
         "[2001:db8::5]:7000"},
        {"public v6 without sockets: port 0", std::nullopt, std::nullopt, {}, true, {v6}, "[2001:db8::5]:0"},
        {"nothing", std::nullopt, std::nullopt, {ep("0.0.0.0", 7000)}, false, {v6}, std::nullopt},
        // Port 0 asks for any port: the port reported is the one bound.
        {"port 0 bind, the bound port", std::nullopt, ep("127.0.0.1", 0), {ep("127.0.0.1", 5123)}, false, {},
         "127.0.0.1:5123"},
        {"unspecified port 0 bind, the socket's address and port", std::nullopt, ep("0.0.0.0", 0),
         {ep("10.1.2.3", 5123)}, false, {}, "10.1.2.3:5123"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http_address(c.upnp, c.bind, c.bound, c.public_v6, c.direct), c.expected) << c.name;
}

TEST(AddressRules, BoundPortAndCanonicalRemote) {
    // With neither a bind nor a socket the answer is 0, not an error.
    EXPECT_EQ(bound_port_of(std::nullopt, {}), 0);
    EXPECT_EQ(bound_port_of(std::nullopt, {ep("0.0.0.0", 7000), ep("::", 7001)}), 7000);
    // A non-zero bind port wins over the socket's 5000; only a bind port of 0, as in the next
    // check, falls back to the socket.
    EXPECT_EQ(bound_port_of(ep("127.0.0.1", 4433), {ep("127.0.0.1", 5000)}), 4433);
    EXPECT_EQ(bound_port_of(ep("127.0.0.1", 0), {ep("127.0.0.1", 5000)}), 5000);
    // Asio treats an IPv4-mapped IPv6 address and the plain IPv4 one as unequal, so without this
    // step one remote could appear under two endpoints.
    EXPECT_EQ(canonical_remote(ep("::ffff:10.0.0.1", 9)), ep("10.0.0.1", 9));
    EXPECT_EQ(canonical_remote(ep("2001:db8::1", 9)), ep("2001:db8::1", 9));
    EXPECT_EQ(canonical_remote(ep("127.0.0.1", 9)), ep("127.0.0.1", 9));
}

using NodeAddressTest = NetworkTest;

TEST_F(NodeAddressTest, LoopbackNodeAdvertisesOnlyWhatItIsGiven) {
    auto& plain = add_node();
    // The node's own loopback endpoint is filtered out, so the list is empty although a socket is
    // bound.
    EXPECT_TRUE(plain.net->our_addresses().empty());
    EXPECT_EQ(plain.net->http_addr(), util::socket_address_text(plain.bind));
    EXPECT_EQ(plain.net->bound_port(), plain.bind.port());
    EXPECT_EQ(plain.net->bound_sockets(), std::vector<types::SocketAddr>{plain.bind});
    EXPECT_EQ(plain.net->endpoint_addr().node_id, plain.net->node_id);

    auto& told = add_node([](NetworkSettings& s) { s.advertised_addresses = {{"192.0.2.1:4433"}}; });
    EXPECT_EQ(told.net->our_addresses(), std::vector<std::string>{"192.0.2.1:4433"});

    // The anchor flag is the manager's too.
    plain.net->anchor_flag->store(true);
    EXPECT_TRUE(plain.net->is_anchor());
    plain.net->clear_anchor();
    EXPECT_FALSE(plain.net->is_anchor());
    // Reads the flag through the manager, under its lock, to show that `clear_anchor` reached that
    // copy too. The handle is passed as a parameter, so the coroutine frame holds it across the
    // suspension.
    EXPECT_FALSE(run([](connection::ManagerHandle m) -> asio::awaitable<bool> {
        auto locked = co_await m->lock();
        co_return locked->is_anchor->load();
    }(plain.net->conn_mgr)));
}

// A node told to bind port 0 reports the port it got, never "ip:0".
TEST_F(NodeAddressTest, APortZeroBindReportsTheBoundPort) {
    auto& n = add_node_at_port_zero();
    const auto bound = n.net->bound_sockets();
    // These two must be assertions that stop the test: `front()` on an empty vector is undefined,
    // and a port of 0 would make the comparisons below meaningless.
    ASSERT_EQ(bound.size(), 1u);
    ASSERT_NE(bound.front().port(), 0);
    EXPECT_EQ(n.net->bound_port(), bound.front().port());
    EXPECT_EQ(n.net->http_addr(), util::socket_address_text(bound.front()));
}

TEST_F(NodeAddressTest, ActivityAndGrowthNeverWait) {
    auto& n = add_node();
    const auto before = n.activity_log->size();
    {
        // The log stays held until the block ends, on the same thread that calls `log_activity`. A
        // call that waited for the log would therefore never return.
        auto held = n.activity_log->hold();
        n.net->log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Connection, "dropped");
    }
    n.net->log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Connection, "kept");
    // Exactly one more entry: the message logged while the log was held is lost, not queued for
    // later.
    EXPECT_EQ(n.activity_log->size(), before + 1);
    EXPECT_TRUE(n.has_activity("kept"));

    // Before the growth loop sets its sender nothing is sent; afterwards two
    // wake-ups fold into one.
    run(n.net->notify_growth());
    auto [tx, rx] = runtime::make_signal();
    run(n.net->set_growth_tx(tx));
    run(n.net->notify_growth());
    run(n.net->notify_growth());
    EXPECT_EQ(rx.drain(), 1u);
    // The first drain took the pending wake-up, so nothing is left for a second one.
    EXPECT_EQ(rx.drain(), 0u);
}

}  // namespace
}  // namespace nimbrel::network::test
