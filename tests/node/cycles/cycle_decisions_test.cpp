// The decisions of the node's cycles and starters, each a pure function of
// its inputs: which tier and peer a pull tick takes, which diff ticks send
// the full state, whether the HTTP server starts, and the UPnP renewals'
// periods.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "nimbrel/node/diff_cycle.hpp"
#include "nimbrel/node/http_start.hpp"
#include "nimbrel/node/pull_cycle.hpp"
#include "nimbrel/node/upnp_renewal.hpp"

namespace nimbrel::node::test {
namespace {

using Kind = PullTickPlan::Kind;

TEST(PullTickPlanTest, TheFirstTickPullsFromAllAndLaterOnesAskThePeersInTurn) {
    struct Case {
        bool first, stale;
        std::size_t connected;
        std::uint64_t pulls_made;
        PullTickPlan want;
    };
    const std::vector<Case> cases = {
        // The first tick pulls from every peer, with or without peers or stale follows.
        {true, false, 0, 0, {Kind::all_peers, 0}},
        {true, true, 3, 0, {Kind::all_peers, 0}},
        // Later ticks: nothing stale or nobody connected does nothing.
        {false, false, 3, 0, {Kind::nothing, 0}},
        {false, true, 0, 5, {Kind::nothing, 0}},
        // The k-th pull goes to position k mod n.
        {false, true, 1, 0, {Kind::one_peer, 0}},
        {false, true, 1, 7, {Kind::one_peer, 0}},
        {false, true, 3, 0, {Kind::one_peer, 0}},
        {false, true, 3, 1, {Kind::one_peer, 1}},
        {false, true, 3, 2, {Kind::one_peer, 2}},
        {false, true, 3, 3, {Kind::one_peer, 0}},
        {false, true, 2, UINT64_MAX, {Kind::one_peer, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plan_pull_tick(c.first, c.stale, c.connected, c.pulls_made), c.want)
            << c.first << " " << c.stale << " " << c.connected << " " << c.pulls_made;
    }
    // Three stale ticks over three peers ask each of them once.
    std::vector<int> asked(3, 0);
    for (std::uint64_t k = 0; k < 3; ++k) ++asked[plan_pull_tick(false, true, 3, k).position];
    EXPECT_EQ(asked, (std::vector<int>{1, 1, 1}));
}

TEST(FullStateTickTest, TheFullStateComesEverySpanOverIntervalTicksAndReplacesTheDiff) {
    EXPECT_EQ(full_state_period(120, 14'400), 120u);
    EXPECT_EQ(full_state_period(14'400, 14'400), 1u);
    EXPECT_EQ(full_state_period(7'000, 14'400), 2u);
    EXPECT_EQ(full_state_period(7'201, 14'400), 1u);
    EXPECT_EQ(full_state_period(0, 14'400), 14'400u);
    EXPECT_EQ(full_state_period(20'000, 14'400), 1u);

    // Interval 120: ticks 1-119 send diffs, 120 the full state, then 240.
    const std::uint64_t p120 = full_state_period(120, 14'400);
    std::vector<std::uint64_t> full;
    for (std::uint64_t tick = 1; tick <= 241; ++tick)
        if (is_full_state_tick(tick, p120)) full.push_back(tick);
    EXPECT_EQ(full, (std::vector<std::uint64_t>{120, 240}));
    // 14400: every tick; 7000: every second tick.
    for (std::uint64_t tick = 1; tick <= 4; ++tick) {
        EXPECT_TRUE(is_full_state_tick(tick, full_state_period(14'400, 14'400))) << tick;
        EXPECT_EQ(is_full_state_tick(tick, full_state_period(7'000, 14'400)), tick % 2 == 0) << tick;
    }
}

TEST(HttpStartDecisionTest, ReachabilityThenThePortThenTheLoop) {
    using D = HttpStartDecision;
    struct Case {
        bool tcp_mapped, public_v6, fixed_bind;
        std::uint16_t port;
        bool has_loop;
        D want;
    };
    const std::vector<Case> cases = {
        {false, false, false, 4433, true, D::unreachable},
        {false, false, false, 0, false, D::unreachable},
        {true, false, false, 4433, true, D::start},
        {false, true, false, 4433, true, D::start},
        {false, false, true, 4433, true, D::start},
        // A fixed bind address of port 0, or no bound socket: none, silently.
        {false, false, true, 0, true, D::no_port},
        {true, false, false, 0, true, D::no_port},
        {false, true, false, 0, true, D::no_port},
        // No loop handed over: none, before any flag is set.
        {true, true, true, 4433, false, D::no_loop},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_http_start(c.tcp_mapped, c.public_v6, c.fixed_bind, c.port, c.has_loop), c.want)
            << c.tcp_mapped << c.public_v6 << c.fixed_bind << " " << c.port << " " << c.has_loop;
    }
}

TEST(UpnpRenewalPlanTest, HalfTheLeaseForBothAndTheTcpOneOnlyWithItsMapping) {
    EXPECT_EQ(renewal_period_secs(1800), 900u);
    EXPECT_EQ(renewal_period_secs(3601), 1800u);
    EXPECT_EQ(renewal_period_secs(1), 1u);
    EXPECT_EQ(renewal_period_secs(0), std::nullopt);

    upnp::UpnpMapping mapping;
    mapping.lease_secs = 3601;
    EXPECT_EQ(plan_upnp_renewals(mapping, true), (UpnpRenewalPlan{1800, 1800}));
    EXPECT_EQ(plan_upnp_renewals(mapping, false), (UpnpRenewalPlan{1800, std::nullopt}));
    EXPECT_EQ(plan_upnp_renewals(std::nullopt, true), (UpnpRenewalPlan{}));
    mapping.lease_secs = 0;
    EXPECT_EQ(plan_upnp_renewals(mapping, true), (UpnpRenewalPlan{}));
}

}  // namespace
}  // namespace nimbrel::node::test
