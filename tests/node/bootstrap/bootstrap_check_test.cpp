// The bootstrap connectivity check on whole nodes, with a short first wait
// and period: nothing before the first wait is over; a default anchor that
// is linked or reported in N2 or N3 is in reach; one out of reach is
// connected by node id and its referrals connected directly; a failed
// connect stops that day's check; the default anchor itself checks nothing.
#include "nimbrel/node/bootstrap_check.hpp"

#include "node/bootstrap/bootstrap_fixture.hpp"

namespace nimbrel::node::test {
namespace {

class BootstrapCheckTest : public BootstrapNodesTest {
protected:
    static ServiceSettings daily(const std::string& anchor) {
        ServiceSettings s;
        s.bootstrap_check_delay_secs = 100;
        s.bootstrap_check_period_secs = 100;
        s.default_anchor = anchor;
        return s;
    }
    std::size_t checks() {
        return log.count("Bootstrap connectivity check: bootstrap in reach, network OK") +
               log.count("Bootstrap connectivity check: bootstrap not in reach, reconnecting");
    }
};

TEST_F(BootstrapCheckTest, AnAnchorOutOfReachIsConnectedAndItsReferralsFollow) {
    auto& d = add_peer(true);
    auto& r = add_peer();
    auto& n = add_peer();
    link(r, d);
    run(network::request_anchor_referrals(r.net(), d->node_id));
    in_db(n, [&](storage::Storage& db) { db.upsert_peer(d->node_id, {d.bind}, std::nullopt); });
    ASSERT_TRUE(start_bootstrap_connectivity_check(n.node, daily(d.connect_string())));
    advance(99s, 3s);
    EXPECT_EQ(checks(), 0u);
    advance(2s);
    EXPECT_TRUE(drive_until([&] { return log.count("Bootstrap connectivity: got referrals count=1") == 1; }));
    EXPECT_EQ(log.count("Bootstrap connectivity check: bootstrap not in reach, reconnecting"), 1u);
    EXPECT_TRUE(linked(n, d));
    EXPECT_TRUE(drive_until([&] { return linked(n, r); }));

    // The next day the anchor is linked: in reach, nothing more.
    advance(100s, 3s);
    EXPECT_TRUE(drive_until([&] { return checks() == 2; }));
    EXPECT_EQ(log.count("Bootstrap connectivity check: bootstrap in reach, network OK"), 1u);
    EXPECT_EQ(log.count("Bootstrap connectivity: got referrals"), 1u);
}

TEST_F(BootstrapCheckTest, ReachIsLinkedOrReportedAndAFailedConnectStopsTheCheck) {
    const NodeId reporter = transport::SecretKey::generate().public_key();
    auto& d = add_peer(true);
    struct Case {
        const char* name;
        std::function<void(storage::Storage&)> known;
        bool in_reach;
    };
    const std::vector<Case> cases = {
        {"reported in N2", [&](storage::Storage& db) { db.set_peer_n1(reporter, {d->node_id}, 1); }, true},
        {"reported only in N3", [&](storage::Storage& db) { db.set_peer_n2(reporter, {d->node_id}, 1); }, true},
        {"unknown: the connect fails", [](storage::Storage&) {}, false},
    };
    for (const auto& c : cases) {
        auto& n = add_peer();
        in_db(n, c.known);
        const std::size_t before = checks();
        const std::size_t failures = log.count("Bootstrap connectivity: failed to connect error=");
        ASSERT_TRUE(start_bootstrap_connectivity_check(n.node, daily(d.connect_string())));
        advance(101s, 5s);
        EXPECT_TRUE(drive_until([&] {
            return checks() == before + 1 &&
                   (c.in_reach || log.count("Bootstrap connectivity: failed to connect") == failures + 1);
        })) << c.name;
        EXPECT_FALSE(linked(n, d)) << c.name;
        run(n->close());
    }
    EXPECT_EQ(log.count("Bootstrap connectivity check: bootstrap in reach, network OK"), 2u);
    EXPECT_EQ(log.count("Bootstrap connectivity: failed to connect error="), 1u);
    EXPECT_EQ(log.count("Bootstrap connectivity: referral request failed"), 0u);
    EXPECT_EQ(log.count("Bootstrap connectivity: got referrals"), 0u);
}

TEST_F(BootstrapCheckTest, TheDefaultAnchorItselfNeverChecks) {
    auto& d = add_peer(true);
    ASSERT_TRUE(start_bootstrap_connectivity_check(d.node, daily(d.connect_string())));
    advance(350s, 5s);
    EXPECT_EQ(checks(), 0u);
    EXPECT_EQ(log.count("Bootstrap connectivity"), 0u);
}

}  // namespace
}  // namespace nimbrel::node::test
