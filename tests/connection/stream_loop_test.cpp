// The mesh stream loop on real QUIC links between nodes on 127.0.0.1: the
// keep-alive on the virtual clock, streams handed to the handler, requests
// that never say what they are, and the clean-up when a link ends.
#include "mesh_fixture.hpp"

namespace nimbrel::connection::test {
namespace {

class StreamLoopTest : public MeshTest {
protected:
    LastActivity counter(Node& at, const NodeId& peer) {
        return with_manager(at, [&](ConnectionManager& m) { return m.connections.at(peer).last_activity; });
    }
    std::size_t keepalives(Node& n) {
        std::size_t count = 0;
        for (auto t : n.handler->uni_types) count += t == protocol::MessageType::MeshKeepalive;
        return count;
    }
};

TEST_F(StreamLoopTest, AKeepAliveGoesEveryThirtySecondsAndStreamsRefreshTheCounter) {
    Node& a = add_node();
    Node& b = add_node();
    auto ab_ba = link(a, b);
    auto ab = ab_ba.first;
    auto ba = ab_ba.second;
    auto a_counter = counter(a, b.id);
    auto b_counter = counter(b, a.id);
    clock->advance(29'999ms);
    EXPECT_EQ(keepalives(b), 0u);
    const std::uint64_t start = clock->now_ms() - 29'999;
    EXPECT_EQ(a_counter->load(), start);
    clock->advance(1ms);
    ASSERT_TRUE(drive_until([&] { return keepalives(a) == 1 && keepalives(b) == 1; }, 5s))
        << "a=" << keepalives(a) << " b=" << keepalives(b) << " sleepers=" << clock->sleepers() << " ua=" << a.handler->uni_types.size() << " ub=" << b.handler->uni_types.size() << [&] {
        std::string all;
        for (auto& l : sink->last_formatted()) all += l + "|";
        return all; }();
    EXPECT_EQ(a_counter->load(), start + 30'000);
    clock->advance(30s);
    ASSERT_TRUE(drive_until([&] { return keepalives(a) == 2 && keepalives(b) == 2; }));
    EXPECT_EQ(b_counter->load(), start + 60'000);

    // Any accepted stream refreshes the counter; its handler gets it.
    clock->advance(5s);
    run([c = ba]() mutable -> asio::awaitable<void> {
        auto stream = co_await c.open_uni();
        const std::uint8_t type = static_cast<std::uint8_t>(protocol::MessageType::ProfileUpdate);
        co_await stream.write_all({&type, 1});
        co_await stream.queue_finish();  // the handler stops reading after the type byte
    }());
    ASSERT_TRUE(drive_until([&] { return a.handler->uni_types.size() == 3; }));
    EXPECT_EQ(a.handler->uni_types.back(), protocol::MessageType::ProfileUpdate);
    EXPECT_EQ(a_counter->load(), start + 65'000);
}

// Requests are served side by side; one whose type byte is unknown is
// dropped without ending the loop.
TEST_F(StreamLoopTest, RequestsRunConcurrentlyAndBadOnesAreDropped) {
    Node& a = add_node();
    Node& b = add_node();
    auto ab_ba = link(a, b);
    auto ab = ab_ba.first;
    auto ba = ab_ba.second;
    auto unknown = run([c = ba]() mutable -> asio::awaitable<std::string> {
        auto s = co_await c.open_bi();
        const std::uint8_t type = 0xFF;
        co_await s.send.write_all({&type, 1});
        co_await s.send.queue_finish();
        try {
            co_await s.recv.read_to_end(16);
            co_return "read to the end";
        } catch (const std::exception& e) {
            co_return e.what();
        }
    }());
    EXPECT_FALSE(unknown.empty());
    ASSERT_TRUE(drive_until([&] { return logged("Bi-stream handler failed").size() == 1; }));
    EXPECT_NE(logged("Bi-stream handler failed")[0].find("unknown message type: 0xff"), std::string::npos);

    // Two requests at once are served by two tasks at once.
    auto both = run([c = ba]() mutable -> asio::awaitable<int> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto ask = [](transport::Connection conn) -> asio::awaitable<std::size_t> {
            auto s = co_await conn.open_bi();
            const std::uint8_t type = static_cast<std::uint8_t>(protocol::MessageType::PullSyncRequest);
            co_await s.send.write_all({&type, 1});
            co_await s.send.queue_finish();
            auto reply = co_await s.recv.read_to_end(16);
            co_return reply.size();
        };
        auto sizes = co_await (ask(c) && ask(c));
        co_return static_cast<int>(std::get<0>(sizes) + std::get<1>(sizes));
    }());
    EXPECT_EQ(both, 2);
    EXPECT_EQ(a.handler->most_active, 2);
    EXPECT_TRUE(with_manager(a, [&](ConnectionManager& m) { return m.is_connected(b.id); }));
}

TEST_F(StreamLoopTest, ALostLinkIsCleanedUpOnBothSides) {
    Node& a = add_node();
    Node& b = add_node();
    auto ab_ba = link(a, b);
    auto ab = ab_ba.first;
    auto ba = ab_ba.second;
    with_db(a, [&](storage::Storage& db) {
        db.set_peer_n1(b.id, {id_of(7)});
        db.set_peer_n2(b.id, {id_of(8)});
    });
    a.growth.drain();
    b.growth.drain();
    ba.close(0, "bye");
    ASSERT_TRUE(drive_until([&] {
        return with_manager(a, [&](ConnectionManager& m) { return m.connections.empty(); }) &&
               with_manager(b, [&](ConnectionManager& m) { return m.connections.empty(); });
    }));
    EXPECT_EQ(a.activity(), (std::vector<std::string>{"Disconnected, 0 remaining", "Mesh empty"}));
    EXPECT_EQ(b.activity(), (std::vector<std::string>{"Disconnected, 0 remaining", "Mesh empty"}));
    EXPECT_EQ(a.recovery.drain(), 1u);
    with_db(a, [&](storage::Storage& db) {
        EXPECT_TRUE(db.list_mesh_peers().empty());
        EXPECT_TRUE(db.find_in_n2(id_of(7)).empty());
        EXPECT_TRUE(db.find_in_n3(id_of(8)).empty());
    });
    // b knows no address of a: no reconnect, the growth loop is woken and
    // b's loop is gone. a knows b's: its reconnect attempt waits.
    ASSERT_TRUE(drive_until([&] { return b.mesh->running() == 0; }));
    EXPECT_GE(b.growth.drain(), 1u);
    ASSERT_TRUE(drive_until([&] { return a.mesh->running() == 1; }));
    EXPECT_EQ(logged("Skipping disconnect").size(), 0u);
}

TEST_F(StreamLoopTest, AReplacedOrRemovedEntryIsLeftAlone) {
    Node& a = add_node();
    Node& b = add_node();
    auto old_ab_old_ba = link(a, b);
    auto old_ab = old_ab_old_ba.first;
    auto old_ba = old_ab_old_ba.second;
    auto new_ab_new_ba = connect(a, b);
    auto new_ab = new_ab_new_ba.first;
    auto new_ba = new_ab_new_ba.second;
    register_and_serve(a, b.id, new_ab, {b.addr()});
    old_ba.close(0, "replaced");
    ASSERT_TRUE(drive_until([&] { return logged("Skipping disconnect — connection was replaced by reconnect").size() == 1; }));
    EXPECT_TRUE(with_manager(a, [&](ConnectionManager& m) { return m.connections.at(b.id).conn == new_ab; }));
    EXPECT_EQ(with_db(a, [&](storage::Storage& db) { return db.list_mesh_peers().size(); }), 1u);
    EXPECT_TRUE(a.activity().empty());

    // Removed by someone else, then lost: the same skip, no reconnect.
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        co_await disconnect_peer(*m, b.id);
    }());
    new_ba.close(0, "gone");
    ASSERT_TRUE(drive_until([&] { return logged("Skipping disconnect").size() == 2; }));
    ASSERT_TRUE(drive_until([&] { return a.mesh->running() == 0; }));
}

// A link on which no keep-alive stream opens is taken for dead once the
// open's limit runs out: it is closed and cleaned up.
TEST_F(StreamLoopTest, AKeepAliveThatCannotOpenEndsTheLink) {
    Node& a = add_node();
    Node& b = add_node([](transport::EndpointConfig& c) { c.max_concurrent_uni_streams = 0; });
    auto ab_ba = link(a, b);
    auto ab = ab_ba.first;
    auto ba = ab_ba.second;
    clock->advance(30s);
    // a waits for its keep-alive stream (the open's limit is then its one
    // sleep; b has one sleep at any time): two sleeps once a's limit runs.
    ASSERT_TRUE(drive_until([&] { return clock->sleepers() == 2; }));
    clock->advance(MeshLimits{}.keepalive_open - 1ms);
    EXPECT_TRUE(with_manager(a, [&](ConnectionManager& m) { return m.is_connected(b.id); }));
    clock->advance(1ms);
    ASSERT_TRUE(drive_until([&] { return logged("Keepalive send failed, peer disconnected").size() == 1; }));
    ASSERT_TRUE(drive_until([&] { return ab.close_info_now().has_value(); }));
    // b sees the close too and cleans up its side.
    ASSERT_TRUE(drive_until([&] { return b.activity().size() == 2; }));
    EXPECT_FALSE(with_manager(a, [&](ConnectionManager& m) { return m.is_connected(b.id); }));
}

}  // namespace
}  // namespace nimbrel::connection::test
