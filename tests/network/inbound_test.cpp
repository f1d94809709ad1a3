// Inbound connections end to end on loopback: ephemeral serving, the mesh
// upgrade, the refusal with full slots, the clean-up after a failed
// exchange and the bounds on connections kept.
#include "net_fixture.hpp"

namespace nimbrel::network::test {
namespace {

using protocol::MessageType;

std::string short_hex(const types::NodeId& id) { return types::id_to_hex(id).substr(0, 8); }

class InboundTest : public NetworkTest {
protected:
    NetNode& listening_node(std::function<void(NetworkSettings&)> tune = {}) {
        auto& n = add_node(std::move(tune));
        EXPECT_TRUE(start_accept_loop(n.net));
        return n;
    }

    std::optional<types::PeerRecord> peer_record(NetNode& at, const types::NodeId& peer) {
        return run([](std::shared_ptr<storage::StoragePool> pool,
                      types::NodeId id) -> asio::awaitable<std::optional<types::PeerRecord>> {
            auto db = co_await pool->get();
            co_return db->get_peer_record(id);
        }(at.pool, peer));
    }

    // One frame whose type byte is `type` and whose body is `body`.
    void send_raw(transport::Connection conn, std::vector<std::uint8_t> bytes) {
        run([](transport::Connection c, std::vector<std::uint8_t> b) -> asio::awaitable<void> {
            auto bi = transport::to_protocol(co_await c.open_bi());
            const std::span<const std::uint8_t> out(b);
            co_await bi.send->write_all(out);
            co_await bi.send->finish();
        }(std::move(conn), std::move(bytes)));
    }

    void push(transport::Connection conn, MessageType type) {
        run([](transport::Connection c, MessageType t) -> asio::awaitable<void> {
            auto uni = transport::to_protocol(co_await c.open_uni());
            const auto byte = static_cast<std::uint8_t>(t);
            const std::span<const std::uint8_t> out(&byte, 1);
            co_await uni->write_all(out);
            co_await uni->finish();
        }(std::move(conn), type));
    }
};

TEST_F(InboundTest, EphemeralConnectionServesEveryStreamAndHoldsNoSlot) {
    auto& a = listening_node();
    auto& b = add_node();
    auto conn = dial(b, a);
    const auto b_id = b.net->node_id;
    ASSERT_TRUE(drive_until([&] { return a.has_activity("Incoming connection from " + short_hex(b_id)); }));
    auto record = peer_record(a, b_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->addresses, std::vector<types::SocketAddr>{b.bind});

    // A push, a request of a push type, an unreadable request, a request.
    push(conn, MessageType::NodeListUpdate);
    EXPECT_TRUE(request(conn, MessageType::NodeListUpdate));
    send_raw(conn, {0xEE});
    ASSERT_TRUE(drive_until([&] { return !logged("Failed to read message type").empty(); }));
    EXPECT_TRUE(request(conn, MessageType::PullSyncRequest));
    ASSERT_TRUE(drive_until([&] { return a.handler->uni_count() == 1; }));
    {
        std::lock_guard lock(a.handler->mutex);
        EXPECT_EQ(a.handler->uni.front(), std::make_pair(b_id, MessageType::NodeListUpdate));
        ASSERT_EQ(a.handler->bi.size(), 2u);
        EXPECT_EQ(a.handler->bi[0].second, MessageType::NodeListUpdate);
        EXPECT_EQ(a.handler->bi[1].second, MessageType::PullSyncRequest);
    }
    EXPECT_FALSE(run(a.net->conn_handle.is_connected_or_session(b_id)));

    conn.close(0, "done");
    ASSERT_TRUE(drive_until([&] { return !logged("Ephemeral connection closed").empty(); }));
    settle(50ms);
    EXPECT_EQ(logged("Ephemeral connection closed").size(), 1u);
}

TEST_F(InboundTest, UpgradeThenFullSlotsRefuseWithRedirectAndKeepServing) {
    auto& a = listening_node([](NetworkSettings& s) {
        s.max_preferred = 0;
        s.max_local = 1;
        s.max_wide = 0;
    });
    auto [growth_tx, growth_rx] = runtime::make_signal();
    run(a.net->conn_handle.set_growth_tx(growth_tx));
    auto& c = add_node();
    auto& b = add_node();

    // C takes the one slot.
    auto cc = dial(c, a);
    auto accepted = exchange(c, cc, a.net->node_id);
    ASSERT_TRUE(std::holds_alternative<connection::ExchangeAccepted>(accepted));
    ASSERT_TRUE(drive_until([&] { return a.has_activity("Upgraded " + short_hex(c.net->node_id) + " to mesh"); }));
    EXPECT_TRUE(run(a.net->conn_handle.is_connected(c.net->node_id)));
    EXPECT_EQ(growth_rx.drain(), 1u);
    EXPECT_EQ(logged("Initial exchange complete (upgraded to mesh)").size(), 1u);
    // The link is now served by its mesh loop, in the task that served it before.
    EXPECT_TRUE(request(cc, MessageType::PullSyncRequest));
    const auto mesh_rows = run([](std::shared_ptr<storage::StoragePool> pool) -> asio::awaitable<std::uint64_t> {
        auto db = co_await pool->get();
        co_return db->count_mesh_peers_by_kind(types::PeerSlotKind::Local);
    }(a.pool));
    EXPECT_EQ(mesh_rows, 1u);

    // B finds the mesh full: a redirect to C, and a session.
    auto bc = dial(b, a);
    auto refused = exchange(b, bc, a.net->node_id);
    ASSERT_TRUE(std::holds_alternative<connection::ExchangeRefused>(refused));
    const auto& redirect = std::get<connection::ExchangeRefused>(refused).redirect;
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->n, types::id_to_hex(c.net->node_id));
    EXPECT_EQ(redirect->a, std::vector<std::string>{util::socket_address_text(c.bind)});
    ASSERT_TRUE(drive_until([&] {
        return a.has_activity("Refused " + short_hex(b.net->node_id) + " mesh (slots full), added session");
    }));
    EXPECT_TRUE(run(a.net->conn_handle.has_session(b.net->node_id)));
    EXPECT_FALSE(run(a.net->conn_handle.is_connected(b.net->node_id)));
    EXPECT_EQ(logged("Refused mesh connection (slots full)").size(), 1u);
    // The refused connection goes on serving requests.
    EXPECT_TRUE(request(bc, MessageType::PullSyncRequest));
    EXPECT_TRUE(request(bc, MessageType::BlobRequest));

    // A peer that has the link already is taken on a new connection even
    // with the mesh full; the new connection replaces the old one.
    auto cc2 = dial(c, a);
    ASSERT_TRUE(std::holds_alternative<connection::ExchangeAccepted>(exchange(c, cc2, a.net->node_id)));
    auto held = run(a.net->conn_handle.get_connection(c.net->node_id));
    ASSERT_TRUE(held);
    EXPECT_EQ(run(a.net->conn_handle.connection_count()), 1u);
    // The entry holds the new connection: it ends with it, the old one still open.
    cc2.close(0, "done");
    EXPECT_TRUE(drive_until([&] { return held->close_info_now().has_value(); }));
    EXPECT_FALSE(cc.close_info_now().has_value());

}

TEST_F(InboundTest, FullSlotsWithoutOtherPeersRefuseWithoutRedirect) {
    auto& a = listening_node([](NetworkSettings& s) {
        s.max_preferred = 0;
        s.max_local = 0;
        s.max_wide = 0;
    });
    auto& b = add_node();
    auto bc = dial(b, a);
    auto refused = exchange(b, bc, a.net->node_id);
    ASSERT_TRUE(std::holds_alternative<connection::ExchangeRefused>(refused));
    EXPECT_FALSE(std::get<connection::ExchangeRefused>(refused).redirect);
    ASSERT_TRUE(drive_until([&] { return !logged("Refused mesh connection (slots full)").empty(); }));
    // A second exchange on the same connection is decided again.
    auto again = exchange(b, bc, a.net->node_id);
    EXPECT_TRUE(std::holds_alternative<connection::ExchangeRefused>(again));
    EXPECT_TRUE(request(bc, MessageType::PullSyncRequest));
}

TEST_F(InboundTest, FailedExchangeLeavesNoMeshEntryAndTheConnectionServes) {
    auto& a = listening_node();
    auto& b = add_node();
    auto conn = dial(b, a);
    // An InitialExchange frame whose body is no record.
    send_raw(conn, {static_cast<std::uint8_t>(MessageType::InitialExchange), 0, 0, 0, 3, 'x', 'y', 'z'});
    ASSERT_TRUE(drive_until([&] { return !logged("Initial exchange failed").empty(); }));
    EXPECT_FALSE(run(a.net->conn_handle.is_connected(b.net->node_id)));
    EXPECT_FALSE(a.has_activity("Upgraded " + short_hex(b.net->node_id) + " to mesh"));
    EXPECT_TRUE(request(conn, MessageType::PullSyncRequest));

    // A later exchange on the same connection upgrades it.
    auto accepted = exchange(b, conn, a.net->node_id);
    ASSERT_TRUE(std::holds_alternative<connection::ExchangeAccepted>(accepted));
    ASSERT_TRUE(drive_until([&] { return a.has_activity("Upgraded " + short_hex(b.net->node_id) + " to mesh"); }));
    EXPECT_TRUE(run(a.net->conn_handle.is_connected(b.net->node_id)));
    EXPECT_TRUE(request(conn, MessageType::PullSyncRequest));
}

// One source may keep only so many connections, and all sources together
// only so many more; an attempt over either bound is refused before its
// handshake, and an ended connection gives its place back.
TEST_F(InboundTest, ConnectionsKeptAreBoundedPerAddressAndInAll) {
    auto& a = listening_node([](NetworkSettings& s) {
        s.max_inbound_per_address = 3;
        s.max_inbound = 5;
    });
    auto& b = add_node();
    auto& c = add_node();
    auto try_dial = [&](NetNode& from) -> std::optional<transport::Connection> {
        try {
            auto conn = dial(from, a);
            // The handshake alone does not show that A kept it: a request does.
            if (request(conn, MessageType::PullSyncRequest)) return conn;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    std::vector<transport::Connection> from_b;
    for (int i = 0; i < 3; ++i) {
        auto conn = try_dial(b);
        ASSERT_TRUE(conn) << "connection " << i;
        from_b.push_back(*conn);
    }
    EXPECT_FALSE(try_dial(b)) << "a fourth connection from one address";
    EXPECT_EQ(logged("Refused incoming connection: too many connections").size(), 1u);
    auto c1 = try_dial(c);
    auto c2 = try_dial(c);
    ASSERT_TRUE(c1 && c2);
    EXPECT_FALSE(try_dial(c)) << "a sixth connection in all";

    from_b.front().close(0, "done");
    ASSERT_TRUE(drive_until([&] { return logged("Ephemeral connection closed").size() == 1; }));
    // Kept: a connection whose last copy is dropped closes and would give
    // its place back again.
    auto c3 = try_dial(c);
    EXPECT_TRUE(c3) << "the place given back";
    EXPECT_FALSE(try_dial(b));
}

// An exchange run again on a link that is already in the mesh (a later
// rebalance or referral round) is the same link, not a second node with
// the same identity.
TEST_F(InboundTest, AnExchangeRunAgainOnAMeshLinkReportsNoDuplicate) {
    auto& a = add_wired_node();
    ASSERT_TRUE(start_accept_loop(a.net));
    auto& b = add_node();
    auto conn = dial(b, a);
    ASSERT_EQ(exchange(b, conn, a.net->node_id), connection::InitialExchangeOutcome(connection::ExchangeAccepted{false}));
    ASSERT_TRUE(drive_until([&] { return a.has_activity("Upgraded " + short_hex(b.net->node_id) + " to mesh"); }));
    EXPECT_EQ(exchange(b, conn, a.net->node_id), connection::InitialExchangeOutcome(connection::ExchangeAccepted{false}));
}

TEST_F(InboundTest, RegisteredLinkIsServedByItsStreamLoop) {
    auto& a = add_node();
    auto& b = listening_node();
    // A dials B and files the connection through the actor: its loop must
    // start there, so that B's requests on it reach A's handler.
    auto ab = dial(a, b);
    run(a.net->conn_handle.register_connection(b.net->node_id, ab, types::PeerSlotKind::Local, {b.bind}));
    EXPECT_TRUE(run(a.net->conn_handle.is_connected(b.net->node_id)));
    ASSERT_TRUE(drive_until([&] { return a.net->mesh->running() == 1; }));
    // B serves the connection as an ephemeral one; the keep-alive that A's
    // loop sends after 30 s is what B sees of that loop.
    clock->advance(31s);
    ASSERT_TRUE(drive_until([&] { return b.handler->uni_count() >= 1; }));
    std::lock_guard lock(b.handler->mutex);
    EXPECT_EQ(b.handler->uni.front().second, MessageType::MeshKeepalive);
}

}  // namespace
}  // namespace nimbrel::network::test
