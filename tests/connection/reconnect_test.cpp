// The one reconnect attempt after a lost mesh link, on real QUIC links on
// 127.0.0.1 with the 3 s wait and the 15 s dial limit on the virtual clock.
#include <boost/asio/ip/udp.hpp>

#include "mesh_fixture.hpp"
#include "nimbrel/connection/rebalance.hpp"
#include "nimbrel/storage/mesh_peers.hpp"

namespace nimbrel::connection::test {
namespace {

class ReconnectTest : public MeshTest {
protected:
    bool connected(Node& at, const NodeId& peer) {
        return with_manager(at, [&](ConnectionManager& m) { return m.is_connected(peer); });
    }
    // Closes the link from b's side and waits until a has cleaned up and
    // its reconnect attempt sleeps (`base` other sleeps stay meanwhile).
    void lose(Node& a, Node& b, transport::Connection ba, std::size_t base) {
        ba.close(0, "gone");
        ASSERT_TRUE(drive_until([&] {
            return !connected(a, b.id) && b.mesh->running() == 0 && clock->sleepers() == base + 1;
        }));
    }
};

TEST_F(ReconnectTest, ALostLinkComesBackInALocalSlotServedByItsOwnLoop) {
    Node& a = add_node();
    Node& b = add_node();
    Node& w = add_node();
    link(a, w);
    auto ab_ba = link(a, b, PeerSlotKind::Preferred);
    accept_into_mesh(b);
    with_db(a, [&](storage::Storage& db) {
        types::SocialRouteEntry route;
        route.node_id = b.id;
        db.upsert_social_route(route);
        db.add_reconnect_watcher(b.id, w.id);
    });
    lose(a, b, ab_ba.second, 2);  // the a-w link's two keep-alive timers
    clock->advance(2'999ms);
    EXPECT_FALSE(connected(a, b.id));
    clock->advance(1ms);
    ASSERT_TRUE(drive_until([&] { return connected(a, b.id) && connected(b, a.id); }));
    EXPECT_EQ(with_manager(a, [&](ConnectionManager& m) { return m.connections.at(b.id).slot_kind; }),
              PeerSlotKind::Local);
    with_db(a, [&](storage::Storage& db) {
        auto rows = db.list_mesh_peers();
        auto it = std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.node_id == b.id; });
        ASSERT_NE(it, rows.end());
        EXPECT_EQ(it->slot_kind, "local");
    });
    const std::string hex = types::id_to_hex(b.id);
    auto activity = a.activity();
    EXPECT_EQ(std::count(activity.begin(), activity.end(), "Auto-reconnected to " + hex.substr(0, 8)), 1);
    EXPECT_EQ(logged("Auto-reconnected after unexpected disconnect peer=" + hex).size(), 1u);
    ASSERT_TRUE(drive_until([&] { return w.handler->address_updates.size() == 1; }));
    EXPECT_EQ(w.handler->address_updates[0].node_id, b.id);

    // The new link is served: b's streams on it reach a's handler, and a
    // keeps it alive.
    auto fresh = with_manager(b, [&](ConnectionManager& m) { return m.connections.at(a.id).conn; });
    run([fresh]() mutable -> asio::awaitable<void> {
        auto stream = co_await fresh.open_uni();
        const std::uint8_t type = static_cast<std::uint8_t>(protocol::MessageType::ProfileUpdate);
        co_await stream.write_all({&type, 1});
        co_await stream.queue_finish();  // the handler stops reading after the type byte
    }());
    ASSERT_TRUE(drive_until([&] {
        return std::count(a.handler->uni_types.begin(), a.handler->uni_types.end(),
                          protocol::MessageType::ProfileUpdate) == 1;
    }));
    const auto before = std::count(b.handler->uni_types.begin(), b.handler->uni_types.end(),
                                   protocol::MessageType::MeshKeepalive);
    clock->advance(30s);
    ASSERT_TRUE(drive_until([&] {
        return std::count(b.handler->uni_types.begin(), b.handler->uni_types.end(),
                          protocol::MessageType::MeshKeepalive) > before;
    }));
    EXPECT_EQ(w.handler->address_updates.size(), 1u);
}

TEST_F(ReconnectTest, APeerBackWithinTheWaitIsLeftAlone) {
    Node& a = add_node();
    Node& b = add_node();
    auto ab_ba = link(a, b);
    lose(a, b, ab_ba.second, 0);
    // Back by another path before the attempt.
    auto again = connect(a, b);
    register_and_serve(a, b.id, again.first, {b.addr()}, PeerSlotKind::Wide);
    clock->advance(3s);
    ASSERT_TRUE(drive_until([&] { return a.mesh->running() == 1; }));  // the new link's loop alone
    EXPECT_TRUE(with_manager(a, [&](ConnectionManager& m) { return m.connections.at(b.id).conn == again.first; }));
    EXPECT_TRUE(logged("Auto-reconnect").empty());
}

TEST_F(ReconnectTest, APeerConnectedDuringTheDialKeepsItsLink) {
    Node& a = add_node();
    Node& b = add_node();
    auto ab_ba = link(a, b);
    // b holds the attempt's handshake until the test lets it go.
    bool held = false, release = false;
    transport::Connection dialled;
    // Arguments, not captures: the task outlives the lambda object.
    b.accepts->spawn([](transport::Endpoint ep, bool* held, bool* release,
                        transport::Connection* dialled) -> asio::awaitable<void> {
        auto incoming = co_await ep.accept();
        *held = true;
        while (!*release) co_await real_sleep(1ms);
        *dialled = co_await incoming.accept();
    }(b.endpoint, &held, &release, &dialled));
    lose(a, b, ab_ba.second, 0);
    clock->advance(3s);
    ASSERT_TRUE(drive_until([&] { return held; }));
    auto other = connect(a, b);
    register_and_serve(a, b.id, other.first, {b.addr()}, PeerSlotKind::Wide);
    release = true;
    // b's side of the dial may see it closed before its own handshake ends:
    // wait for its task to end either way.
    ASSERT_TRUE(drive_until([&] { return b.accepts->running() == 0 && a.mesh->running() == 1; }));
    EXPECT_TRUE(with_manager(a, [&](ConnectionManager& m) { return m.connections.at(b.id).conn == other.first; }));
    EXPECT_TRUE(logged("Auto-reconnected").empty());
    for (const auto& line : a.activity()) EXPECT_EQ(line.rfind("Auto-reconnected", 0), std::string::npos);
}

// A peer that takes each reconnect and drops it at once: the link a
// reconnect made is not reconnected when it dies within 60 s, and the next
// loss of that peer waits twice as long before its attempt.
TEST_F(ReconnectTest, ALinkAReconnectMadeThatDiesAtOnceIsLeftAndTheNextWaitDoubles) {
    Node& a = add_node();
    Node& b = add_node();
    // b takes one incoming link into its mesh.
    auto accept_once = [&] {
        b.accepts->spawn([](Node* n) -> asio::awaitable<void> {
            auto incoming = co_await n->endpoint.accept();
            auto conn = co_await incoming.accept();
            LastActivity counter;
            {
                auto m = co_await n->manager->lock();
                co_await register_connection(*m, conn.remote_node_id(), conn, {}, PeerSlotKind::Local);
                counter = m->connections.at(conn.remote_node_id()).last_activity;
            }
            n->mesh->serve(conn, conn.remote_node_id(), counter);
        }(&b));
    };
    const std::string reconnected = "Auto-reconnected after unexpected disconnect peer=" + types::id_to_hex(b.id);
    auto first = link(a, b);
    accept_once();
    lose(a, b, first.second, 0);
    clock->advance(3s);
    ASSERT_TRUE(drive_until([&] { return connected(a, b.id) && connected(b, a.id); }));
    auto fresh = with_manager(b, [&](ConnectionManager& m) { return m.connections.at(a.id).conn; });
    clock->advance(1s);
    fresh.close(0, "gone");
    ASSERT_TRUE(drive_until([&] { return !connected(a, b.id) && a.mesh->running() == 0; }));
    clock->advance(600s);
    drive_until([] { return false; }, 1s);
    EXPECT_EQ(logged(reconnected).size(), 1u) << "a link that died at once was reconnected";
    EXPECT_FALSE(connected(a, b.id));

    // Linked again by another path and lost: the attempt comes after 6 s.
    auto second = link(a, b);
    accept_once();
    lose(a, b, second.second, 0);
    clock->advance(5'999ms);
    drive_until([] { return false; }, 1s);
    EXPECT_FALSE(connected(a, b.id));
    clock->advance(1ms);
    ASSERT_TRUE(drive_until([&] { return connected(a, b.id); }));
    EXPECT_EQ(logged(reconnected).size(), 2u);
}

// One attempt only: a dial nobody answers fails after 15 s, wakes the
// growth loop once, and is not repeated.
TEST_F(ReconnectTest, ADialWithoutAnswerFailsOnceAfterItsLimit) {
    Node& a = add_node();
    Node& b = add_node();
    auto ab_ba = link(a, b);
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    with_db(a, [&](storage::Storage& db) { db.upsert_peer(b.id, {silent.local_endpoint()}, std::nullopt); });
    lose(a, b, ab_ba.second, 0);
    clock->advance(3s);
    // The dial's limit is the one sleep left.
    ASSERT_TRUE(drive_until([&] { return clock->sleepers() == 1; }));
    a.growth.drain();
    clock->advance(kDialLimit - 1ms);
    EXPECT_TRUE(logged("Auto-reconnect failed").empty());
    clock->advance(1ms);
    ASSERT_TRUE(drive_until([&] { return a.mesh->running() == 0; }));
    auto failed = logged("Auto-reconnect failed peer=" + types::id_to_hex(b.id) + " error=connect timed out (15s)");
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_EQ(a.growth.drain(), 1u);
    clock->advance(60s);
    EXPECT_EQ(logged("Auto-reconnect failed").size(), 1u);
    EXPECT_FALSE(connected(a, b.id));
}

}  // namespace
}  // namespace nimbrel::connection::test
