// The relay introduction request on its own, the addresses it lists, and
// the connection queries.
#include "nimbrel/network/queries.hpp"
#include "nimbrel/network/relay_introduce.hpp"

#include "outbound_fixture.hpp"

namespace nimbrel::network::test {
namespace {

SocketAddr sa(const char* ip, unsigned short port) { return SocketAddr(asio::ip::make_address(ip), port); }

TEST(IntroductionAddresses, OnlyPublicAddressesWithTheMappedOneInFront) {
    struct Case {
        const char* name;
        std::vector<SocketAddr> endpoint;
        std::optional<SocketAddr> upnp;
        std::vector<std::string> listed;
    };
    const std::vector<Case> cases = {
        {"private and loopback only",
         {sa("10.0.0.2", 1), sa("127.0.0.1", 2), sa("192.168.1.2", 3), sa("172.16.0.1", 4), sa("169.254.1.1", 5),
          sa("::1", 6), sa("fe80::1", 7)},
         std::nullopt,
         {}},
        {"the standard private block of 172 ends at 172.31",
         {sa("172.31.255.255", 1), sa("172.32.0.1", 2), sa("172.15.0.1", 3)},
         std::nullopt,
         {"172.32.0.1:2", "172.15.0.1:3"}},
        {"mapped address in front",
         {sa("203.0.113.5", 9), sa("2001:db8::5", 9)},
         sa("198.51.100.1", 4000),
         {"198.51.100.1:4000", "203.0.113.5:9", "[2001:db8::5]:9"}},
        {"mapped address already listed keeps its place",
         {sa("10.0.0.1", 9), sa("203.0.113.5", 9), sa("198.51.100.1", 4000)},
         sa("198.51.100.1", 4000),
         {"203.0.113.5:9", "198.51.100.1:4000"}},
        {"mapped address is not filtered", {sa("10.0.0.1", 9)}, sa("10.9.9.9", 1), {"10.9.9.9:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(introduction_addresses(c.endpoint, c.upnp), c.listed);
    }
}

class RelayIntroduceTest : public OutboundTest {};

TEST_F(RelayIntroduceTest, TheRequestGoesOverTheMeshLinkAndTheReplyComesBackUnchecked) {
    auto& a = add_node();
    auto& relay = add_node();
    auto& session_only = add_node();
    const NodeId target = add_node().id;
    mesh_link(a, relay);
    auto s = dial(a, session_only);
    run([&]() -> asio::awaitable<void> {
        co_await a.handle->add_session(session_only.id, s, types::SessionReachMethod::Direct, std::nullopt);
    }());
    protocol::RelayIntroduceResultPayload answer;
    answer.accepted = false;
    answer.relay_available = true;
    answer.reject_reason = "target not found";
    answer.target_addresses = {"whatever"};
    relay.handler->script.introduce = [&](const protocol::RelayIntroducePayload&) { return std::optional(answer); };

    protocol::RelayIntroduceResultPayload got;
    auto call = [&](NodeId via, std::uint8_t ttl) -> asio::awaitable<void> {
        got = co_await send_relay_introduce_standalone(a.out, via, target, ttl);
    };
    EXPECT_EQ(outcome(call(relay.id, 1)), "");
    EXPECT_EQ(got, answer);
    EXPECT_EQ(outcome(call(relay.id, 0)), "");
    ASSERT_EQ(relay.handler->seen.introductions.size(), 2u);
    const auto& first = relay.handler->seen.introductions[0];
    EXPECT_EQ(first.ttl, 1);
    EXPECT_EQ(first.target, target);
    EXPECT_EQ(first.requester, a.id);
    EXPECT_NE(first.intro_id, relay.handler->seen.introductions[1].intro_id);

    EXPECT_EQ(outcome(call(session_only.id, 0)), "relay peer not connected");
    EXPECT_TRUE(session_only.handler->seen.introductions.empty());
}

class QueriesTest : public OutboundTest {};

TEST_F(QueriesTest, MeshLinksAreListedAndCountedSessionsOnlyAnswerTheLinkQuestion) {
    auto& a = add_node();
    auto& linked = add_node();
    auto& session_only = add_node();
    std::vector<connection::ConnectionInfo> info;
    std::size_t count = 9;
    std::vector<bool> answers;
    auto ask = [&]() -> asio::awaitable<void> {
        info = co_await connection_info(a.out);
        count = co_await connection_count(a.out);
        const bool first = co_await is_peer_connected_or_session(a.out, linked.id);
        const bool second = co_await is_peer_connected_or_session(a.out, session_only.id);
        answers = std::vector<bool>{first, second};
    };
    EXPECT_EQ(outcome(ask()), "");
    EXPECT_TRUE(info.empty());
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));

    mesh_link(a, linked);
    auto s = dial(a, session_only);
    run([&]() -> asio::awaitable<void> {
        co_await a.handle->add_session(session_only.id, s, types::SessionReachMethod::Direct, std::nullopt);
    }());
    EXPECT_EQ(outcome(ask()), "");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].node_id, linked.id);
    EXPECT_EQ(info[0].slot_kind, PeerSlotKind::Local);
    EXPECT_EQ(info[0].connected_at_ms, clock->now_ms());
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));

    // The actor gone: the empty answers, without waiting.
    *a.handle = connection::ConnHandle(runtime::Sender<connection::ConnCommand>{});
    EXPECT_EQ(outcome(ask()), "");
    EXPECT_TRUE(info.empty());
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace nimbrel::network::test
