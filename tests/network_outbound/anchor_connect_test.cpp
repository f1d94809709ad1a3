// Links to anchors and referral requests, against nodes on 127.0.0.1
// scripted as anchors.
#include "nimbrel/network/anchor_connect.hpp"

#include "outbound_fixture.hpp"

namespace nimbrel::network::test {
namespace {

// Checks what a node holds after connecting to an anchor (a mesh link, a session or nothing) and
// which referral replies it accepts. Each test scripts the anchor first, then runs link() or ask()
// and compares the error text, which is empty on success. ask() needs a connection that already
// stands, so most tests make a mesh link before it. Time limits are reached by advancing the
// test's clock.
class AnchorConnectTest : public OutboundTest {
protected:
    asio::awaitable<void> link(OutNode& from, const OutNode& anchor) {
        co_await connect_to_anchor(from.out, anchor.id, anchor.dial_addr());
    }
    std::vector<protocol::AnchorReferral> referrals;
    // The list is assigned only when the request succeeds; after a failure referrals still holds
    // the previous result.
    asio::awaitable<void> ask(OutNode& from, const OutNode& anchor) {
        referrals = co_await request_anchor_referrals(from.out, anchor.id);
    }
};

TEST_F(AnchorConnectTest, AFullAnchorIsKeptAsADirectSession) {
    auto& a = add_node();
    auto& anchor = add_node();
    anchor.handler->script.exchange = OutScript::Exchange::Refuse;
    EXPECT_EQ(outcome(link(a, anchor)), "");
    // held() gives 'm' for a mesh link, 's' for a session and '-' for neither.
    EXPECT_EQ(held(a, anchor.id), 's');
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        EXPECT_EQ(m->sessions.at(anchor.id).reach_method, types::SessionReachMethod::Direct);
        EXPECT_FALSE(m->sessions.at(anchor.id).remote_addr.has_value());
    }());
    const std::string text = "Anchor " + anchor.hex().substr(0, 8) + " mesh full, using session";
    ASSERT_TRUE(drive_until([&] {
        const auto lines = a.activity();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }));
    for (const auto& e : a.activity_log->entries()) {
        if (e.message != text) continue;
        EXPECT_EQ(e.level, activity::ActivityLevel::Info);
        EXPECT_EQ(e.category, activity::ActivityCategory::Anchor);
        EXPECT_EQ(e.peer, anchor.id);
    }
    // Held as a session now: no further traffic.
    const int dials = anchor.handler->seen.inbound;
    // Success alone would not show that nothing was dialled, so the count is compared too: another
    // dial would raise it from 2 to 3.
    EXPECT_EQ(outcome(link(a, anchor)), "");
    EXPECT_EQ(anchor.handler->seen.inbound, dials);
    EXPECT_EQ(dials, 2);  // the refused mesh dial and the session's
}

TEST_F(AnchorConnectTest, AnAnchorWithRoomGivesAMeshLinkAndOtherFailuresPassThrough) {
    auto& a = add_node();
    auto& anchor = add_node();
    EXPECT_EQ(outcome(link(a, anchor)), "");
    EXPECT_EQ(held(a, anchor.id), 'm');

    auto& mute = add_node();
    mute.handler->script.exchange = OutScript::Exchange::Silent;
    auto s = start(link(a, mute));
    // The clock may move only once the exchange has reached the peer, so that the limit that
    // expires is the handshake's and not the dial's. Checking done as well stops the wait if the
    // link fails early.
    ASSERT_TRUE(drive_until([&] { return s->done || mute.handler->seen.exchanges == 1; }));
    EXPECT_EQ(advance_until_done(s, 10s), "initial exchange timed out");
    // Only a refusal falls back to a session; a timeout leaves nothing held.
    EXPECT_EQ(held(a, mute.id), '-');
}

TEST_F(AnchorConnectTest, ReferralsComeBackAsSentAndTheRequestListsOurAddresses) {
    auto& a = add_node();
    auto& anchor = add_node();
    auto& other = add_node();
    EXPECT_EQ(outcome(ask(a, anchor)), "anchor peer not connected (mesh or session)");

    mesh_link(a, anchor);
    // The second address does not parse and must still come back, so callers have to check
    // addresses before they dial them.
    anchor.handler->script.referral_body = protocol::encode_payload(protocol::AnchorReferralResponsePayload{
        {protocol::AnchorReferral{other.id, {"127.0.0.1:9", "garbage kept as sent"}}}});
    EXPECT_EQ(outcome(ask(a, anchor)), "");
    ASSERT_EQ(referrals.size(), 1u);
    EXPECT_EQ(referrals[0].node_id, other.id);
    EXPECT_EQ(referrals[0].addresses, (std::vector<std::string>{"127.0.0.1:9", "garbage kept as sent"}));
    const auto& req = anchor.handler->seen.referral_requests.at(0);
    EXPECT_EQ(req.requester, a.id);
    EXPECT_EQ(req.requester_addresses, std::vector<std::string>{storage::socket_addr_text(a.addr())});

    anchor.handler->script.referral_body = R"({"referrals":[]})";
    EXPECT_EQ(outcome(ask(a, anchor)), "");
    // The earlier call left one entry here, so an empty list shows that an empty reply replaces
    // the old result.
    EXPECT_TRUE(referrals.empty());
}

TEST_F(AnchorConnectTest, AReplyOverItsCapOrOfAnotherTypeFails) {
    auto& a = add_node();
    auto& anchor = add_node();
    mesh_link(a, anchor);
    // A valid record padded with blanks to exactly the size asked for.
    auto padded = [](std::size_t size) {
        std::string body = R"({"referrals":[]})";
        // The record is 16 bytes, so 4096 takes 4080 blanks, which JSON allows after a value. A
        // size below 16 would wrap the unsigned subtraction.
        body.append(size - body.size(), ' ');
        return body;
    };
    anchor.handler->script.referral_body = padded(4096);
    EXPECT_EQ(outcome(ask(a, anchor)), "");
    anchor.handler->script.referral_body = padded(4097);
    EXPECT_EQ(outcome(ask(a, anchor)), "payload too large: 4097 bytes (max 4096)");
    // Back to a small valid body, so that the type is the only thing wrong with the next reply.
    anchor.handler->script.referral_body = R"({"referrals":[]})";
    anchor.handler->script.referral_type = MessageType::NatFilterProbeResult;
    EXPECT_EQ(outcome(ask(a, anchor)), "expected AnchorReferralResponse, got NatFilterProbeResult");
}

TEST_F(AnchorConnectTest, AnAnchorThatNeverAnswersIsLeftAfterTenSeconds) {
    auto& a = add_node();
    auto& anchor = add_node();
    mesh_link(a, anchor);
    anchor.handler->script.referral_silent = true;
    // Counted after the mesh link is made and before the request starts, so that the link's own
    // timers are not taken for the request's.
    const auto before = clock->sleeps_started();
    auto s = start(ask(a, anchor));
    EXPECT_EQ(outcome_after(s, before, 10s), "anchor referral request timed out");
}

}  // namespace
}  // namespace nimbrel::network::test
