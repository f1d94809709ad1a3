// The NAT filter probe: the anchor dialling back from a temporary endpoint
// over real QUIC on 127.0.0.1 (discovery off), its limits on probes in
// flight, and the requester's reply checks on the virtual clock.
#include <atomic>

#include "fake_services.hpp"
#include "fixture.hpp"
#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/connection/nat_filter_probe.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"
#include "transport/support.hpp"

namespace nimbrel::connection::test {
namespace {

namespace tt = transport::test;
using namespace boost::asio::experimental::awaitable_operators;
using protocol::MessageType;

// Accepts every attempt at `ep` (the requester's endpoint, where the probe
// dials in) until the endpoint closes, holding each connection as a node's
// accept path would: one dropped at once may close before the dialler has
// seen its handshake complete.
asio::awaitable<void> accept_all(transport::Endpoint ep) {
    std::vector<transport::Connection> held;
    for (;;) {
        transport::Incoming inc;
        try {
            inc = co_await ep.accept();
        } catch (const std::exception&) {
            co_return;  // closed
        }
        try {
            held.push_back(co_await inc.accept());
        } catch (const std::exception&) {
        }
    }
}

// The anchor's answer to one request, written to an in-memory stream.
class AnchorSideTest : public ::testing::Test {
protected:
    tt::Pair net;  // a: the requester, b: the anchor
    std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
    std::shared_ptr<NatFilterProbeSlots> slots = std::make_shared<NatFilterProbeSlots>();

    AnchorSideTest() { asio::co_spawn(net.pool.io, accept_all(net.a), asio::detached); }
    ~AnchorSideTest() override { net.pool.run(net.a.close()); }

    // The `reachable` the anchor answers for `requester` seen at `observed`,
    // while the requester's endpoint accepts whatever comes; none when the
    // anchor reset the stream unanswered.
    std::optional<bool> answer(std::optional<SocketAddr> observed, NodeId requester) {
        return net.pool.run([&]() -> asio::awaitable<std::optional<bool>> {
            auto ex = co_await asio::this_coro::executor;
            auto pipes = protocol::make_duplex_pipe(ex);
            auto& mine = pipes.first;
            auto& theirs = pipes.second;
            auto serving = handle_nat_filter_probe(ex, *clock, *mine.send, requester, observed, slots);
            co_await std::move(serving);
            try {
                auto type = co_await protocol::read_message_type(*theirs.recv);
                EXPECT_EQ(type, MessageType::NatFilterProbeResult);
                auto result = co_await protocol::read_payload<protocol::NatFilterProbeResultPayload>(*theirs.recv, 256);
                co_return result.reachable;
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find("stream reset by peer"), std::string::npos) << e.what();
                co_return std::nullopt;
            }
        }());
    }
    SocketAddr requester_addr() { return net.a.bound_sockets().front(); }
};

TEST_F(AnchorSideTest, ALoopbackRequesterIsReachableFromAnotherPort) {
    EXPECT_EQ(answer(requester_addr(), net.a.node_id()), std::optional<bool>(true));
    EXPECT_EQ(slots->in_flight(), 0u);
    // The anchor's own connection to the requester is untouched.
    EXPECT_FALSE(net.server.close_info_now().has_value());
}

TEST_F(AnchorSideTest, NoAddressAnInvalidKeyOrNoOneListeningAnswerFalse) {
    EXPECT_EQ(answer(std::nullopt, net.a.node_id()), std::optional<bool>(false));
    NodeId off_curve{};
    off_curve[0] = 2;
    EXPECT_EQ(answer(requester_addr(), off_curve), std::optional<bool>(false));
    // Another identity at the requester's address fails its handshake.
    EXPECT_EQ(answer(requester_addr(), net.b.node_id()), std::optional<bool>(false));
}

// Over the limits nothing is probed, and no verdict is given: a "false"
// would make the requester take a filtering it may not have for the run.
TEST_F(AnchorSideTest, OneProbePerRequesterAndEightInAllOverWhichTheRequestIsResetUnanswered) {
    const NodeId requester = net.a.node_id();
    {
        auto held = NatFilterProbeSlots::try_take(slots, requester);
        ASSERT_TRUE(held.has_value());
        EXPECT_FALSE(NatFilterProbeSlots::try_take(slots, requester).has_value());
        EXPECT_EQ(answer(requester_addr(), requester), std::nullopt);  // its own probe still in flight
    }
    std::vector<NatFilterProbeSlots::Slot> others;
    for (int i = 0; i < 8; ++i) {
        auto slot = NatFilterProbeSlots::try_take(slots, id_of(i));
        ASSERT_TRUE(slot.has_value()) << i;
        others.push_back(std::move(*slot));
    }
    EXPECT_FALSE(NatFilterProbeSlots::try_take(slots, id_of(99)).has_value());
    EXPECT_EQ(answer(requester_addr(), requester), std::nullopt);
    others.pop_back();
    EXPECT_EQ(answer(requester_addr(), requester), true);
    EXPECT_EQ(slots->in_flight(), 7u);
}

// The requester's exchange against a scripted anchor on the virtual clock.
class RequesterTest : public ConnectionTest {
protected:
    template <class Answer>
    std::pair<std::shared_ptr<Outcome>, std::shared_ptr<std::optional<bool>>> ask(Answer answer) {
        auto [mine, theirs] = protocol::make_duplex_pipe(io.get_executor());
        auto got = std::make_shared<std::optional<bool>>();
        auto outcome = spawn([](runtime::Clock& clock, protocol::BiStream s,
                                std::shared_ptr<std::optional<bool>> got) -> asio::awaitable<void> {
            *got = co_await request_nat_filter_probe_on(clock, std::move(s), id_of(0xFFF));
        }(*clock, std::move(mine), got));
        auto far = std::make_shared<protocol::BiStream>(std::move(theirs));
        spawn([](std::shared_ptr<protocol::BiStream> far, Answer answer) -> asio::awaitable<void> {
            auto type = co_await protocol::read_message_type(*far->recv);
            EXPECT_EQ(type, MessageType::NatFilterProbe);
            auto request = co_await protocol::read_payload<protocol::NatFilterProbePayload>(*far->recv, 256);
            EXPECT_EQ(request.node_id, id_of(0xFFF));
            co_await answer(*far->send);
            co_await runtime::system_clock()->sleep_until(runtime::Clock::Instant::max());
        }(far, std::move(answer)));
        settle();
        return {outcome, got};
    }
};

TEST_F(RequesterTest, WrongTypeOversizedBodyAndSilenceFailTheRequest) {
    auto [wrong, wrong_got] = ask([](protocol::SendStream& send) -> asio::awaitable<void> {
        const protocol::NatFilterProbePayload other{};
        co_await protocol::write_typed_message(send, MessageType::NatFilterProbe, other);
    });
    ASSERT_TRUE(wrong->done);
    EXPECT_EQ(wrong->message(), "expected NatFilterProbeResult, got NatFilterProbe");

    auto [big, big_got] = ask([](protocol::SendStream& send) -> asio::awaitable<void> {
        std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(MessageType::NatFilterProbeResult), 0, 0, 1, 1};
        co_await send.write_all(frame);
    });
    ASSERT_TRUE(big->done);
    EXPECT_EQ(big->message(), "payload too large: 257 bytes (max 256)");

    auto [mute, mute_got] = ask([](protocol::SendStream&) -> asio::awaitable<void> { co_return; });
    clock->advance(9'999ms);
    EXPECT_FALSE(mute->done);
    clock->advance(1ms);
    ASSERT_TRUE(mute->done);
    EXPECT_EQ(mute->message(), "NAT filter probe response timed out after 10s");

    auto [reset, reset_got] = ask([](protocol::SendStream& send) -> asio::awaitable<void> {
        send.reset(0);
        co_return;
    });
    ASSERT_TRUE(reset->done);
    EXPECT_NE(reset->message().find("stream reset by peer"), std::string::npos) << reset->message();
    EXPECT_FALSE(reset_got->has_value());
}

// An anchor that never takes the request in (its window stays shut) holds
// the requester no longer than one that never answers.
TEST_F(RequesterTest, ARequestTheAnchorNeverReadsEndsAtTheSameLimit) {
    protocol::PipeOptions shut;
    shut.capacity = 4;
    auto [mine, theirs] = protocol::make_duplex_pipe(io.get_executor(), shut);
    auto outcome = spawn([](runtime::Clock& clock, protocol::BiStream s) -> asio::awaitable<void> {
        co_await request_nat_filter_probe_on(clock, std::move(s), id_of(0xFFF));
    }(*clock, std::move(mine)));
    settle();
    clock->advance(9'999ms);
    EXPECT_FALSE(outcome->done);
    clock->advance(1ms);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->message(), "NAT filter probe response timed out after 10s");
}

// The whole round over a real link: the requester's actor learns `open`.
class RoundTest : public ConnectionTest {
protected:
    tt::Pair net;  // a: this node, b: the anchor
    RoundTest() { asio::co_spawn(net.pool.io, accept_all(net.a), asio::detached); }
    ~RoundTest() override { net.pool.run(net.a.close()); }
};

TEST_F(RoundTest, TheVerdictOpenReachesTheManagerAndTheActivityLog) {
    auto cfg = config();
    cfg.our_node_id = net.a.node_id();
    auto m = make_manager(cfg);
    ConnHandle handle = start_connection_actor(io.get_executor(), m, std::make_shared<FakeServices>(), clock);
    std::optional<NatFiltering> verdict;
    std::string failure;
    auto request = [&]() -> asio::awaitable<void> {
        try {
            verdict = co_await request_nat_filter_probe(*clock, handle, net.b.node_id());
        } catch (const std::exception& e) {
            failure = e.what();
        }
    };
    // No link to the anchor yet.
    auto first = spawn(request());
    ASSERT_TRUE(drive_until([&] { return first->done; }));
    EXPECT_EQ(failure, "no connection to anchor");

    run([&]() -> asio::awaitable<void> {
        (co_await m->lock())->accept_connection(net.b.node_id(), net.client, std::nullopt);
    }());
    std::atomic<bool> served{false};
    asio::co_spawn(net.pool.io, [&]() -> asio::awaitable<void> {
        auto stream = transport::to_protocol(co_await net.server.accept_bi());
        auto type = co_await protocol::read_message_type(*stream.recv);
        EXPECT_EQ(type, MessageType::NatFilterProbe);
        auto req = co_await protocol::read_payload<protocol::NatFilterProbePayload>(*stream.recv, 256);
        auto ex = co_await asio::this_coro::executor;
        auto slots = std::make_shared<NatFilterProbeSlots>();
        // As the dispatcher does: the request must name the link's own peer.
        EXPECT_EQ(req.node_id, net.server.remote_node_id());
        co_await handle_nat_filter_probe(ex, *runtime::system_clock(), *stream.send, net.server.remote_node_id(),
                                         net.a.bound_sockets().front(), slots);
        served = true;
    }, asio::detached);
    auto second = spawn(request());
    ASSERT_TRUE(drive_until([&] { return second->done && served; }));
    EXPECT_EQ(failure, "no connection to anchor");  // unchanged from the first round
    EXPECT_EQ(verdict, NatFiltering::Open);
    settle();
    EXPECT_EQ(m->try_lock().value()->nat_filtering, NatFiltering::Open);
    bool logged = false;
    for (const auto& e : activity_log->entries()) logged |= e.message == "NAT filtering: open (anchor probe)";
    EXPECT_TRUE(logged);
    handle = ConnHandle(runtime::Sender<ConnCommand>{});
    settle();
}

}  // namespace
}  // namespace nimbrel::connection::test
