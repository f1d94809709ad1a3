// Closing a network ends everything it started: the actor, the accept loop
// and its prune task, ephemeral and upgraded connections with their stream
// tasks, the loops of registered links; the socket is let go, no timer is
// left, and nothing is written afterwards.
#include "net_fixture.hpp"

namespace nimbrel::network::test {
namespace {

using protocol::MessageType;

using CloseTest = NetworkTest;

TEST_F(CloseTest, CloseEndsEveryTaskAndWritesNothingMore) {
    auto& a = add_node();
    ASSERT_TRUE(start_accept_loop(a.net));
    auto& b = add_node();
    auto& c = add_node();
    auto& d = add_node();
    ASSERT_TRUE(start_accept_loop(d.net));

    // An ephemeral connection with a request held open, an upgraded one, and
    // a link A registered itself.
    auto ephemeral = dial(b, a);
    EXPECT_TRUE(request(ephemeral, MessageType::PullSyncRequest));
    auto upgraded = dial(c, a);
    ASSERT_TRUE(std::holds_alternative<connection::ExchangeAccepted>(exchange(c, upgraded, a.net->node_id)));
    auto registered = dial(a, d);
    run(a.net->conn_handle.register_connection(d.net->node_id, registered, types::PeerSlotKind::Local, {d.bind}));
    ASSERT_TRUE(drive_until([&] { return a.net->mesh->running() >= 1 && a.net->tasks().running() >= 5; }));

    run(a.net->close());
    EXPECT_TRUE(a.net->is_closed());
    EXPECT_EQ(a.net->tasks().running(), 0u);
    EXPECT_EQ(a.net->mesh->running(), 0u);
    // The actor is gone: requests get their failure values at once.
    EXPECT_EQ(run(a.net->conn_handle.connection_count()), 0u);
    EXPECT_FALSE(a.net->spawn([]() -> asio::awaitable<void> { co_return; }()));
    // The peers see their connections end.
    for (auto* conn : {&ephemeral, &upgraded}) {
        ASSERT_TRUE(drive_until([&] { return conn->close_info_now().has_value(); }));
    }
    // The UDP port is free again.
    {
        asio::io_context probe;
        asio::ip::udp::socket s(probe);
        s.open(asio::ip::udp::v4());
        boost::system::error_code ec;
        s.bind(a.bind, ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    const auto activity_before = a.activity_log->entries();
    const auto peers_before = run([](std::shared_ptr<storage::StoragePool> pool) -> asio::awaitable<std::size_t> {
        auto db = co_await pool->get();
        co_return db->list_peers().size();
    }(a.pool));
    const auto network_lines = logged("").size();

    // Hours later, with a peer still trying: nothing of A runs or writes.
    EXPECT_FALSE(run([](transport::Endpoint e, transport::EndpointAddr t) -> asio::awaitable<bool> {
        try {
            co_await e.connect(std::move(t), transport::DialOptions{std::chrono::milliseconds(500)});
            co_return true;
        } catch (const std::exception&) {
            co_return false;
        }
    }(b.net->endpoint, transport::EndpointAddr{a.net->node_id, {a.bind}})));
    a.net->log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Connection, "after close");
    run(a.net->notify_growth());
    clock->advance(3h);
    settle(100ms);
    EXPECT_EQ(logged("").size(), network_lines);
    EXPECT_EQ(a.activity_log->entries(), activity_before);
    EXPECT_EQ(run([](std::shared_ptr<storage::StoragePool> pool) -> asio::awaitable<std::size_t> {
                  auto db = co_await pool->get();
                  co_return db->list_peers().size();
              }(a.pool)),
              peers_before);

    // Every other network closed too, no timer of any is left.
    for (auto* n : {&b, &c, &d}) run(n->net->close());
    EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace nimbrel::network::test
