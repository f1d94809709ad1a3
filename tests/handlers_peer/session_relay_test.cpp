// The session relay between real nodes on 127.0.0.1: a requester reaches a
// target through a relay and one request runs over the pipe end to end; the
// relay's refusals and its capacity, per requester and in all.
#include "nimbrel/connection/session_relay_client.hpp"
#include "nimbrel/protocol/relay.hpp"
#include "peer_fixture.hpp"

namespace nimbrel::handlers::peer_test {
namespace {

// The content request a piped session carries in these tests: the body
// names a byte count; the target reads that many raw bytes after it and
// sends each chunk back, then finishes.
void add_echo_case(CaseTable& table) {
    table.add_request(MessageType::BlobRequest, [](RequestCall call) -> asio::awaitable<void> {
        std::size_t left = std::stoul(std::string(call.body.text()));
        std::vector<std::uint8_t> buf(16'384);
        while (left > 0) {
            auto n = co_await call.stream.recv->read_some({buf.data(), std::min(left, buf.size())});
            if (n == 0) throw Error("asker ended early");
            co_await call.stream.send->write_all({buf.data(), n});
            left -= n;
        }
        co_await call.stream.send->finish();
    });
}

class SessionRelayTest : public PeerNetTest {
protected:
    // Opens a piped session; the refusal's text, or empty with `out` set.
    std::string open(transport::Connection relay, const NodeId& target, protocol::BiStream* out,
                     int id = 1) {
        return run([&]() -> asio::awaitable<std::string> {
            try {
                *out = co_await connection::open_piped_session(*clock, relay, rid(id), target);
            } catch (const std::exception& e) {
                co_return std::string(e.what());
            }
            co_return std::string();
        }());
    }
};

TEST_F(SessionRelayTest, ARequestRunsEndToEndThroughTheRelaysPipe) {
    auto& requester = add_node();
    auto& relay = add_node();
    auto& target = add_node(false, add_echo_case);
    auto [rx, xr] = link(requester, relay);
    link(relay, target);

    protocol::BiStream piped;
    ASSERT_EQ(open(rx, target.id, &piped), "");
    const std::size_t n = 300'000;
    auto data = tt::random_bytes(n, 7);
    std::vector<std::uint8_t> back(n);
    bool ended = false;
    run([&]() -> asio::awaitable<void> {
        const std::string count = std::to_string(n);
        co_await protocol::write_frame(*piped.send, MessageType::BlobRequest,
                                       {reinterpret_cast<const std::uint8_t*>(count.data()), count.size()});
        co_await piped.send->write_all(data);
        // The sending half stays open until the reply is in.
        co_await piped.recv->read_exact(back);
        std::uint8_t more = 0;
        ended = co_await piped.recv->read_some({&more, 1}) == 0;
    }());
    EXPECT_EQ(back, data);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(drive_until([&] { return !logged("Relay pipe closed").empty(); }));
    EXPECT_NE(logged("Relay pipe closed")[0].find("requester=" + types::id_to_hex(requester.id)), std::string::npos);
    with_manager(relay, [](ConnectionManager& m) { EXPECT_EQ(m.active_relay_pipes->load(), 0u); });
    with_manager(target, [](ConnectionManager& m) { EXPECT_EQ(m.active_relay_pipes->load(), 0u); });
}

TEST_F(SessionRelayTest, TheRelayRefusesWithoutRoomOrWithoutAMeshLinkToTheTarget) {
    auto& requester = add_node();
    auto& relay = add_node();
    auto& target = add_node(false, add_echo_case);
    auto& session_only = add_node();
    auto [rx, xr] = link(requester, relay);
    link(relay, target);
    session(relay, session_only);
    protocol::BiStream piped;
    EXPECT_EQ(open(rx, session_only.id, &piped), "target not connected to relay");
    with_manager(relay, [](ConnectionManager& m) { m.active_relay_pipes->store(m.max_relay_pipes); });
    EXPECT_EQ(open(rx, id_of(88), &piped), "relay at capacity") << "capacity comes first";
    EXPECT_EQ(open(rx, target.id, &piped), "relay at capacity");
    with_manager(relay, [](ConnectionManager& m) { m.active_relay_pipes->store(0); });
    // A node without a piped dispatch answers as the target's side always did,
    // whether it is reached through the relay or asked directly.
    target.services->piped_dispatch.reset();
    EXPECT_EQ(open(rx, target.id, &piped), "target not connected to relay");
    relay.services->piped_dispatch.reset();
    EXPECT_EQ(open(rx, relay.id, &piped), "target not connected to relay");
}

TEST_F(SessionRelayTest, ALowResourceRelayCarriesTwoPipesAndOneRequesterHoldsTwoAtMost) {
    auto& first = add_node();
    auto& second = add_node();
    auto& relay = add_node(true);
    auto& target = add_node(false, add_echo_case);
    auto [fx, xf] = link(first, relay);
    auto [sx, xs] = link(second, relay);
    link(relay, target);
    protocol::BiStream a, b, c;
    ASSERT_EQ(open(fx, target.id, &a, 1), "");
    ASSERT_EQ(open(fx, target.id, &b, 2), "");
    EXPECT_EQ(open(sx, target.id, &c, 3), "relay at capacity");
    // The default relay gives ten, but no requester more than two of them.
    auto& big = add_node();
    auto [fb, bf] = link(first, big);
    link(big, target);
    protocol::BiStream d, e, f;
    ASSERT_EQ(open(fb, target.id, &d, 4), "") << "a pipe per requester is counted at each relay";
    with_manager(big, [](ConnectionManager& m) { EXPECT_EQ(m.active_relay_pipes->load(), 1u); });
    ASSERT_EQ(open(fb, target.id, &e, 5), "");
    EXPECT_EQ(open(fb, target.id, &f, 6), "relay at capacity");
    // An ended pipe gives its place back.
    run([&]() -> asio::awaitable<void> { co_await a.send->finish(); }());
    EXPECT_TRUE(drive_until([&] {
        std::uint64_t left = 9;
        with_manager(relay, [&](ConnectionManager& m) { left = m.active_relay_pipes->load(); });
        return left == 1;
    }));
    ASSERT_EQ(open(sx, target.id, &c, 7), "");
}

}  // namespace
}  // namespace nimbrel::handlers::peer_test
