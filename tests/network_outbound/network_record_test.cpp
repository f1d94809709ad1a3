// The outbound operations over whole network fronts: a mesh link made by
// one node and upgraded by the other's inbound path, then found by a
// connection for one request and by the queries; a full peer refusing with
// a session and its redirect.
#include "network/net_fixture.hpp"
#include "nimbrel/network/inbound.hpp"
#include "nimbrel/network/outbound_of.hpp"

namespace nimbrel::network::test {
namespace {

class OutboundRecordTest : public NetworkTest {};

TEST_F(OutboundRecordTest, ALinkMadeOverTheRecordIsFoundByEveryQuery) {
    auto& a = add_node();
    auto& b = add_node();
    ASSERT_TRUE(start_accept_loop(b.net));
    run([&]() -> asio::awaitable<void> { co_await connect_to_peer(*a.net, b.net->node_id, b.dial_addr()); }());
    ASSERT_TRUE(drive_until([&] {
        return run([&]() -> asio::awaitable<bool> { co_return co_await b.net->conn_handle.is_connected(a.net->node_id); }());
    }));

    std::size_t count = 0;
    std::vector<connection::ConnectionInfo> info;
    bool linked = false;
    transport::Connection got;
    run([&]() -> asio::awaitable<void> {
        count = co_await connection_count(*a.net);
        info = co_await connection_info(*a.net);
        linked = co_await is_peer_connected_or_session(*a.net, b.net->node_id);
        got = co_await get_connection(*a.net, b.net->node_id);
    }());
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].node_id, b.net->node_id);
    EXPECT_EQ(info[0].slot_kind, types::PeerSlotKind::Local);
    EXPECT_TRUE(linked);
    EXPECT_EQ(got.remote_node_id(), b.net->node_id);
    EXPECT_GE(a.net->mesh->running(), 1u);  // the link's loop, and any stream it serves
}

TEST_F(OutboundRecordTest, AFullAnchorLeavesASessionAndItsActivityEntry) {
    auto& a = add_node();
    auto& anchor = add_node();
    ASSERT_TRUE(start_accept_loop(anchor.net));
    // No local or wide slot left on the anchor.
    run([&]() -> asio::awaitable<void> {
        auto m = co_await anchor.net->conn_mgr->lock();
        m->max_preferred = m->max_local = m->max_wide = 0;
    }());
    run([&]() -> asio::awaitable<void> {
        co_await connect_to_anchor(*a.net, anchor.net->node_id, anchor.dial_addr());
    }());
    const std::string text = "Anchor " + types::id_to_hex(anchor.net->node_id).substr(0, 8) + " mesh full, using session";
    ASSERT_TRUE(drive_until([&] { return a.has_activity(text); }));
    const bool session = run([&]() -> asio::awaitable<bool> {
        co_return co_await a.net->conn_handle.has_session(anchor.net->node_id);
    }());
    EXPECT_TRUE(session);
    const bool mesh = run([&]() -> asio::awaitable<bool> {
        co_return co_await a.net->conn_handle.is_connected(anchor.net->node_id);
    }());
    EXPECT_FALSE(mesh);
}

}  // namespace
}  // namespace nimbrel::network::test
