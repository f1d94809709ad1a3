// Bootstrap's referral task on whole nodes: unusable referrals are skipped
// and the growth loop is still woken; a referred peer that cannot be dialled
// at its address is reached through the referrer's introduction; a dial
// that takes the whole 15 s leaves no time for it. The two variants differ
// only in their lines.
#include "nimbrel/node/referral_connect.hpp"

#include "nimbrel/runtime/signal.hpp"
#include "node/bootstrap/bootstrap_fixture.hpp"

namespace nimbrel::node::test {
namespace {

class ReferralConnectTest : public BootstrapNodesTest {
protected:
    static std::string text(const types::SocketAddr& a) {
        return a.address().to_string() + ":" + std::to_string(a.port());
    }
};

TEST_F(ReferralConnectTest, UnusableReferralsAreSkippedAndGrowthIsStillWoken) {
    auto& n = add_peer();
    auto& b = add_peer();
    auto [tx, rx] = runtime::make_signal();
    run(n->network->set_growth_tx(std::move(tx)));
    const std::vector<protocol::AnchorReferral> referrals = {
        {n->node_id, {text(b.bind)}},               // ourselves
        {b->node_id, {}},                           // no address
        {b->node_id, {"nonsense", text(b.bind)}},   // a first address that does not parse
    };
    run(connect_bootstrap_referral(n.node, referrals, b->node_id, ReferralVariant::bootstrap_peer));
    EXPECT_EQ(rx.drain(), 1u);
    EXPECT_FALSE(linked(n, b));
    EXPECT_EQ(log.count("referred peer"), 0u);
    EXPECT_EQ(log.count("One-sided connect failed"), 0u);
    EXPECT_EQ(log.count("Bootstrap referral connect"), 0u);
}

TEST_F(ReferralConnectTest, APeerNotDialableAtItsAddressIsReachedThroughTheReferrer) {
    auto& referrer = add_peer(true);
    auto& n = add_peer();
    auto& elsewhere = add_peer();
    link(n, referrer);
    struct Case {
        ReferralVariant variant;
        const char* punched;
        bool one_sided_line;
    };
    for (const Case& c : {Case{ReferralVariant::bootstrap_peer, "Connected to referred peer via hole punch", true},
                          Case{ReferralVariant::anchor, "Connected via hole punch", false}}) {
        auto& target = add_peer();
        link(target, referrer);
        const std::string hex = types::id_to_hex(target->node_id);
        const std::size_t one_sided = log.count("One-sided connect failed");
        // The address given is another node's: the dial finds the wrong key.
        run(connect_bootstrap_referral(n.node, {{target->node_id, {text(elsewhere.bind)}}}, referrer->node_id,
                                       c.variant));
        EXPECT_EQ(log.count(std::string(c.punched) + " peer=" + hex), 1u) << c.punched;
        EXPECT_EQ(log.count("One-sided connect failed, requesting introduction from anchor error=") - one_sided,
                  c.one_sided_line ? 1u : 0u)
            << c.punched;
        EXPECT_TRUE(has_session(n, target)) << c.punched;
    }
    EXPECT_EQ(log.count("Connected to referred peer peer="), 0u);
    EXPECT_EQ(log.count("eferral connect failed"), 0u);
}

TEST_F(ReferralConnectTest, ADialTakingTheWholeLimitTimesTheReferralOut) {
    auto& referrer = add_peer(true);
    auto& n = add_peer();
    auto& b = add_peer();
    link(n, referrer);
    MuteHost mute("127.0.0.1");
    bool done = false;
    asio::co_spawn(io,
                   connect_bootstrap_referral(n.node, {{mute.id, {text(mute.addr())}}, {b->node_id, {text(b.bind)}}},
                                              referrer->node_id, ReferralVariant::anchor),
                   [&](std::exception_ptr) { done = true; });
    // Time moves only while the mute dial waits; the live one gets real time.
    EXPECT_TRUE(drive_advancing([&] { return log.count("Referral connect timed out") == 1; }, 500ms));
    EXPECT_TRUE(drive_until([&] { return done; }));
    EXPECT_EQ(log.count("Referral connect timed out peer=" + types::id_to_hex(mute.id)), 1u);
    EXPECT_EQ(log.count("Connected via hole punch"), 0u);
    // The next referral is still connected.
    EXPECT_EQ(log.count("Connected to referred peer peer=" + types::id_to_hex(b->node_id)), 1u);
    EXPECT_TRUE(linked(n, b));
}

}  // namespace
}  // namespace nimbrel::node::test
