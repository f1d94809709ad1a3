// Anchor probes between real nodes on 127.0.0.1: the anchor relays the
// witness's answer, the witness dials the candidate (a live node: true; a
// closed port: false when the 15 s are up) while neither manager is held,
// and the guards in front: the repeat window, the witness that is no mesh
// peer, the candidate that is not the asker. Also the two hand-offs whose
// answers depend on the asker's link: the handshake and the NAT filter probe.
#include <boost/asio/ip/udp.hpp>

#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "peer_fixture.hpp"

namespace nimbrel::handlers::peer_test {
namespace {

using protocol::AnchorProbeRequestPayload;
using protocol::AnchorProbeResultPayload;

class AnchorProbeTest : public PeerNetTest {
protected:
    AnchorProbeRequestPayload probe(const PeerNode& candidate, const NodeId& witness, int id,
                                    std::optional<std::string> target = std::nullopt) {
        return {target.value_or(storage::socket_addr_text(candidate.addr())), witness, candidate.id,
                {storage::socket_addr_text(candidate.addr())}, rid(id)};
    }
    AnchorProbeResultPayload result(const Reply& reply) {
        EXPECT_EQ(reply.type, MessageType::AnchorProbeResult);
        return reply.as<AnchorProbeResultPayload>();
    }
    bool manager_free(PeerNode& n) { return n.manager->try_lock().has_value(); }
};

TEST_F(AnchorProbeTest, TheWitnessReachesALiveCandidateThroughTheAnchorAndARepeatIsRefused) {
    auto& candidate = add_node();
    auto& anchor = add_node();
    auto& witness = add_node();
    accept_and_keep(candidate);
    auto [ca, ac] = link(candidate, anchor);
    link(anchor, witness);
    const auto answer = result(ask(ca, MessageType::AnchorProbeRequest, probe(candidate, witness.id, 1)));
    EXPECT_EQ(answer, (AnchorProbeResultPayload{rid(1), true, std::nullopt}));
    EXPECT_EQ(logged("we are witness").size(), 1u);
    // Within 30 s the same id is answered at once, the witness not asked.
    clock->advance(29'999ms);
    EXPECT_FALSE(result(ask(ca, MessageType::AnchorProbeRequest, probe(candidate, witness.id, 1))).reachable);
    EXPECT_EQ(logged("we are witness").size(), 1u);
    clock->advance(1ms);
    EXPECT_TRUE(result(ask(ca, MessageType::AnchorProbeRequest, probe(candidate, witness.id, 1))).reachable);
}

TEST_F(AnchorProbeTest, AClosedPortIsUnreachableWhenTheDialsLimitEndsAndNoManagerIsHeldMeanwhile) {
    auto& candidate = add_node();
    auto& anchor = add_node();
    auto& witness = add_node();
    auto [ca, ac] = link(candidate, anchor);
    link(anchor, witness);
    // A port nothing listens on any more.
    std::uint16_t closed = 0;
    {
        asio::io_context scratch;
        asio::ip::udp::socket s(scratch, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed = s.local_endpoint().port();
    }
    const std::string target = "127.0.0.1:" + std::to_string(closed);
    std::optional<Reply> reply;
    const auto sleeps = clock->sleeps_started();
    asio::co_spawn(io, [](transport::Connection conn, AnchorProbeRequestPayload request,
                          std::optional<Reply>* out) -> asio::awaitable<void> {
        auto opening = conn.open_bi();
        auto stream = transport::to_protocol(co_await std::move(opening));
        co_await protocol::write_typed_message(*stream.send, MessageType::AnchorProbeRequest, request);
        co_await stream.send->finish();
        *out = co_await read_reply(*stream.recv);
    }(ca, probe(candidate, witness.id, 2, target), &reply), asio::detached);
    // The witness's dial and the anchor's exchange are both waiting on their limits.
    ASSERT_TRUE(drive_until([&] { return reply || (!logged("we are witness").empty() && clock->sleeps_started() >= sleeps + 2); }));
    if (!reply) {
        EXPECT_TRUE(manager_free(anchor));
        EXPECT_TRUE(manager_free(witness));
        clock->advance(15s);
        ASSERT_TRUE(drive_until([&] { return reply.has_value(); }));
    }
    EXPECT_EQ(result(*reply), (AnchorProbeResultPayload{rid(2), false, std::nullopt}));
}

TEST_F(AnchorProbeTest, ProbesThatNameNoMeshWitnessOrAnotherCandidateAreUnreachableAtOnce) {
    auto& candidate = add_node();
    auto& other = add_node();
    auto& anchor = add_node();
    auto& witness = add_node();
    auto& session_witness = add_node();
    accept_and_keep(candidate);
    accept_and_keep(other);
    auto [ca, ac] = link(candidate, anchor);
    link(anchor, witness);
    session(anchor, session_witness);
    struct Case {
        const char* name;
        AnchorProbeRequestPayload request;
    };
    const std::vector<Case> cases = {
        {"unknown witness", probe(candidate, id_of(99), 10)},
        {"witness by session only", probe(candidate, session_witness.id, 11)},
        {"another node's address", probe(other, witness.id, 12)},
        {"no socket address", probe(candidate, witness.id, 13, std::string("localhost:4433"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(result(ask(ca, MessageType::AnchorProbeRequest, c.request)),
                  (AnchorProbeResultPayload{c.request.probe_id, false, std::nullopt}))
            << c.name;
    }
    // The witness dialled nothing but for the unparsable address, which it refused unasked.
    EXPECT_EQ(logged("we are witness").size(), 1u);
}

TEST_F(AnchorProbeTest, TheHandshakeMarksADuplicateOnlyForAMeshPeerAndTheNatProbeOnlyTestsTheAsker) {
    auto& node = add_node();
    auto& meshed = add_node();
    auto& visitor = add_node();
    auto [mn, nm] = link(meshed, node);
    auto [nv, vn] = session(node, visitor);
    // A second connection of the mesh peer, beside its link.
    auto [nm2, mn2] = session(node, meshed);
    auto exchange = [&](PeerNode& from, transport::Connection conn) {
        return run([&]() -> asio::awaitable<connection::InitialExchangeOutcome> {
            connection::ExchangeSelf self;
            self.node_id = from.id;
            co_return co_await connection::initial_exchange_connect(*clock, conn, *from.pool, node.id, self);
        }());
    };
    // The mesh peer's exchange run again on its own link is no duplicate; on
    // another connection it is.
    EXPECT_EQ(exchange(meshed, mn), connection::InitialExchangeOutcome(connection::ExchangeAccepted{false}));
    EXPECT_EQ(exchange(meshed, mn2), connection::InitialExchangeOutcome(connection::ExchangeAccepted{true}));
    EXPECT_EQ(exchange(visitor, vn), connection::InitialExchangeOutcome(connection::ExchangeAccepted{false}));

    // A probe for someone else is answered false without a test; the asker's
    // own is tested at the address its link recorded.
    auto reply = ask(mn, MessageType::NatFilterProbe, protocol::NatFilterProbePayload{visitor.id});
    ASSERT_EQ(reply.type, MessageType::NatFilterProbeResult);
    EXPECT_FALSE(reply.as<protocol::NatFilterProbeResultPayload>().reachable);
    accept_and_keep(meshed);
    reply = ask(mn, MessageType::NatFilterProbe, protocol::NatFilterProbePayload{meshed.id});
    ASSERT_EQ(reply.type, MessageType::NatFilterProbeResult);
    EXPECT_TRUE(reply.as<protocol::NatFilterProbeResultPayload>().reachable);
}

}  // namespace
}  // namespace nimbrel::handlers::peer_test
