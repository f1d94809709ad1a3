// Each way of the connect cascade between whole nodes on 127.0.0.x: the way
// reaches a target that no earlier way reaches, shown by its line and the
// link it leaves; and a route whose first address is dead is not dialled at
// its second address.
#include <boost/asio/ip/udp.hpp>

#include "connect_nodes_fixture.hpp"

namespace nimbrel::node::test {
namespace {

class ConnectWaysTest : public ConnectNodesTest {
protected:
    std::size_t way_lines() {
        return log.count("Connected via social route") + log.count("Trying worm lookup...");
    }
};

TEST_F(ConnectWaysTest, TheRouteCacheDialsTheRoutesFirstAddress) {
    auto& a = add_node();
    auto& b = add_node();
    b->start_accept_loop();
    set_route(a, b, {b.bind});
    EXPECT_EQ(reach(a, b), "");
    EXPECT_TRUE(linked(a, b));
    EXPECT_EQ(log.count("Connected via social route cache peer=" + hex(b)), 1u);
}

TEST_F(ConnectWaysTest, ALinkedRoutePeerLeadsToTheTarget) {
    auto& a = add_node();
    auto& p = add_node();
    auto& b = add_node();
    b->start_accept_loop();
    link(b, p);
    link(a, p);
    forget_peer_row(a, b);
    set_route(a, b, {}, {route_peer(p, {addr_text(p.bind)})});
    EXPECT_EQ(reach(a, b), "");
    EXPECT_TRUE(linked(a, b));
    EXPECT_EQ(log.count("Connected via social route peer referral peer=" + hex(b) + " via=" + hex(p).substr(0, 12)),
              1u);
}

TEST_F(ConnectWaysTest, ARoutePeerIsLinkedFirstWhenItIsNotYet) {
    auto& a = add_node();
    auto& p = add_node();
    auto& b = add_node();
    b->start_accept_loop();
    link(b, p);
    forget_peer_row(a, b);
    set_route(a, b, {}, {route_peer(p, {addr_text(p.bind)})});
    EXPECT_EQ(reach(a, b), "");
    EXPECT_TRUE(linked(a, p));
    EXPECT_TRUE(linked(a, b));
    EXPECT_EQ(log.count("Connected via social route peer referral (new conn) peer=" + hex(b) +
                        " via=" + hex(p).substr(0, 12)),
              1u);
}

TEST_F(ConnectWaysTest, ThePeersTableReachesATargetWithoutARoute) {
    auto& a = add_node();
    auto& b = add_node();
    b->start_accept_loop();
    in_db(a, [&](storage::Storage& db) { db.upsert_peer(b->node_id, {b.bind}, std::nullopt); });
    EXPECT_EQ(reach(a, b), "");
    EXPECT_TRUE(linked(a, b));
    EXPECT_EQ(way_lines(), 0u);
}

TEST_F(ConnectWaysTest, TheSecondRingReachesATargetNothingStoredNames) {
    auto& a = add_node();
    auto& p = add_node();
    auto& b = add_node();
    b->start_accept_loop();
    link(b, p);
    link(a, p);
    forget_peer_row(a, b);
    EXPECT_EQ(reach(a, b), "");
    EXPECT_TRUE(linked(a, b));
    EXPECT_EQ(way_lines(), 0u);
}

TEST_F(ConnectWaysTest, AWormLookupReachesATargetThreeHopsOutThroughItsRecentPeer) {
    // A - P1 - P2 - B, where A learns of P2 from P1 but of B from nobody:
    // B links P2 last, and no routing diff runs. B's profile names P2 as a
    // recent peer, so the worm finds P2 in A's second ring.
    auto& a = add_node();
    auto& p1 = add_node();
    auto& p2 = add_node();
    auto& b = add_node();
    b->start_accept_loop();
    link(p2, p1);
    link(a, p1);
    link(b, p2);
    types::PublicProfile profile;
    profile.node_id = b->node_id;
    profile.updated_at = clock->now_ms();
    profile.recent_peers = {p2->node_id};
    in_db(a, [&](storage::Storage& db) { db.store_profile(profile); });
    EXPECT_EQ(reach(a, b), "");
    EXPECT_TRUE(linked(a, p2));
    EXPECT_TRUE(linked(a, b));
    EXPECT_EQ(log.count("Trying worm lookup... peer=" + hex(b)), 1u);
    EXPECT_EQ(log.count("Worm found target via recent peer target=" + hex(b) + " found_via=" + hex(p2)), 1u);
    EXPECT_EQ(log.count("Connected via social route"), 0u);
}

// Sockets the test holds on loopback: they take datagrams and never answer,
// so a dial to one runs into its limit.
struct SilentSocket {
    explicit SilentSocket(asio::io_context& io, const std::string& ip)
        : socket(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0)) {
        socket.non_blocking(true);
    }
    types::SocketAddr addr() const { return socket.local_endpoint(); }
    std::size_t datagrams() {
        std::size_t n = 0;
        std::array<char, 2048> buf;
        asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        while (socket.receive_from(asio::buffer(buf), from, 0, ec), !ec) ++n;
        return n;
    }
    asio::ip::udp::socket socket;
};

// The route's first address and its route peer take datagrams and never
// answer; the second address would take them too, but is never dialled.
// The target is reached later, through its reporter P (the route is
// offline, so the reporters are asked rather than the route).
TEST_F(ConnectWaysTest, ADeadFirstRouteAddressLeadsToTheRoutePeersNeverToTheSecondAddress) {
    auto& a = add_node();
    auto& p = add_node();
    auto& b = add_node();
    b->start_accept_loop();
    link(b, p);
    link(a, p);
    forget_peer_row(a, b);
    asio::io_context sockets;
    SilentSocket first(sockets, "127.0.0.200");
    SilentSocket second(sockets, "127.0.0.201");
    SilentSocket route_peer_at(sockets, "127.0.0.202");
    const NodeId ghost = transport::SecretKey::generate().public_key();
    set_route(a, b, {first.addr(), second.addr()}, {{types::id_to_hex(ghost), {addr_text(route_peer_at.addr())}}}, {},
              types::SocialStatus::Disconnected);
    EXPECT_EQ(reach(a, b), "");
    EXPECT_TRUE(linked(a, b));
    EXPECT_GT(first.datagrams(), 0u);
    EXPECT_GT(route_peer_at.datagrams(), 0u);
    EXPECT_EQ(second.datagrams(), 0u);
    EXPECT_EQ(way_lines(), 0u);
}

}  // namespace
}  // namespace nimbrel::node::test
