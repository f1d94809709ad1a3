// The social check-in cycle on whole nodes: its first pass at once, only
// routes unseen for a whole period contacted, the answer stored on the
// route; a target that does not answer costs 10 s and the pass goes on; and
// what a check-in reports is bounded before either side stores it.
#include "nimbrel/node/checkin_cycle.hpp"

#include "nimbrel/network/social_checkin.hpp"
#include "node/bootstrap/bootstrap_fixture.hpp"

namespace nimbrel::node::test {
namespace {

class CheckinCycleTest : public BootstrapNodesTest {
protected:
    static ServiceSettings every(std::uint64_t secs) {
        ServiceSettings s;
        s.social_checkin_period_secs = secs;
        return s;
    }
    // A route of `n` to `to`, last seen `ago_ms` before now, with no address.
    void route(TestNode& n, const NodeId& to, std::int64_t ago_ms) {
        types::SocialRouteEntry r;
        r.node_id = to;
        r.status = types::SocialStatus::Disconnected;
        r.last_seen_ms = static_cast<std::int64_t>(clock->now_ms()) - ago_ms;
        in_db(n, [&](storage::Storage& db) { db.upsert_social_route(r); });
    }
    types::SocialRouteEntry route_of(TestNode& n, const NodeId& to) {
        return *in_db(n, [&](storage::Storage& db) { return db.get_social_route(to); });
    }
};

TEST_F(CheckinCycleTest, OnlyRoutesUnseenForAWholePeriodAreContactedAndTheirAnswerStored) {
    auto& b = add_peer();
    auto& c = add_peer();
    auto& n = add_peer();
    link(n, b);
    link(n, c);
    route(n, b->node_id, 3'601'000);
    route(n, c->node_id, 3'599'000);
    route(b, n->node_id, 0);
    const std::int64_t before = static_cast<std::int64_t>(clock->now_ms());
    ASSERT_TRUE(start_social_checkin_cycle(n.node, every(3600)));
    EXPECT_TRUE(drive_until([&] { return route_of(n, b->node_id).last_seen_ms == before; }));
    const auto updated = route_of(n, b->node_id);
    EXPECT_EQ(updated.addresses, std::vector<types::SocketAddr>{b.bind});
    EXPECT_EQ(updated.status, types::SocialStatus::Online);
    EXPECT_EQ(updated.last_connected_ms, before);
    settle(100ms);
    EXPECT_EQ(route_of(n, c->node_id).last_seen_ms, before - 3'599'000);
    EXPECT_EQ(route_of(n, c->node_id).status, types::SocialStatus::Disconnected);
    // Our request named us and our address: b refreshed its route to us.
    EXPECT_EQ(route_of(b, n->node_id).addresses, std::vector<types::SocketAddr>{n.bind});
    EXPECT_EQ(log.count("Social checkin failed"), 0u);
}

TEST_F(CheckinCycleTest, ASilentTargetCostsTenSecondsAndThePassGoesOn) {
    auto& silent = add_peer();
    auto& b = add_peer();
    auto& n = add_peer();
    link(n, silent);
    link(n, b);
    route(n, silent->node_id, 7'200'000);
    route(n, b->node_id, 3'700'000);
    const std::int64_t before = static_cast<std::int64_t>(clock->now_ms());
    {
        // The silent node's answer waits for its database.
        auto held = hold_database(silent);
        ASSERT_TRUE(start_social_checkin_cycle(n.node, every(3600)));
        EXPECT_TRUE(drive_advancing([&] { return log.count("Social checkin failed") == 1; }, 500ms));
    }
    EXPECT_EQ(log.count("Social checkin failed peer=" + types::id_to_hex(silent->node_id) +
                        " error=request timed out (10s)"),
              1u);
    const std::int64_t failed_at = static_cast<std::int64_t>(clock->now_ms());
    EXPECT_GE(failed_at - before, 10'000);
    EXPECT_LT(failed_at - before, 11'000);
    // Then b, at the time its answer came: at least the 10 s after the
    // start, at most now (the last step of the clock may have come after
    // the failure and before or after b's answer).
    EXPECT_TRUE(drive_until([&] { return route_of(n, b->node_id).last_seen_ms >= before + 10'000; }));
    EXPECT_LE(route_of(n, b->node_id).last_seen_ms, failed_at);
    EXPECT_EQ(route_of(n, silent->node_id).last_seen_ms, before - 7'200'000);
}

TEST_F(CheckinCycleTest, WhatACheckinReportsIsBoundedBeforeItIsStored) {
    // The bound as a table: addresses, peer entries, addresses per entry.
    struct Case {
        std::size_t addresses, peers, per_peer;
        std::size_t kept_addresses, kept_peers, kept_per_peer;
    };
    for (const Case& c : {Case{10'000, 12, 20, 16, 10, 16}, Case{16, 10, 16, 16, 10, 16}, Case{3, 2, 1, 3, 2, 1},
                          Case{0, 0, 0, 0, 0, 0}}) {
        protocol::SocialCheckinPayload p;
        for (std::size_t i = 0; i < c.addresses; ++i) p.addresses.push_back("10.0.0.1:" + std::to_string(i + 1));
        for (std::size_t i = 0; i < c.peers; ++i) {
            types::PeerWithAddress peer{std::to_string(i), {}};
            for (std::size_t j = 0; j < c.per_peer; ++j) peer.a.push_back("10.0.1.1:" + std::to_string(j + 1));
            p.peer_addresses.push_back(peer);
        }
        const auto capped = network::capped_checkin(p);
        EXPECT_EQ(capped.addresses.size(), c.kept_addresses);
        ASSERT_EQ(capped.peer_addresses.size(), c.kept_peers);
        if (c.addresses > 0) {
            EXPECT_EQ(capped.addresses.front(), "10.0.0.1:1");
        }
        for (std::size_t i = 0; i < capped.peer_addresses.size(); ++i) {
            EXPECT_EQ(capped.peer_addresses[i].n, std::to_string(i));
            EXPECT_EQ(capped.peer_addresses[i].a.size(), c.kept_per_peer);
        }
    }

    // The serving side stores a flood from the node checking in as bounded.
    auto& b = add_peer();
    auto& n = add_peer();
    link(n, b);
    route(b, n->node_id, 0);
    std::vector<std::string> flood;
    for (int i = 0; i < 10'000; ++i) flood.push_back("127.0.0.1:" + std::to_string(i + 1));
    std::vector<types::PeerWithAddress> peers(12, types::PeerWithAddress{types::id_to_hex(b->node_id), flood});
    const auto reply = run(network::send_social_checkin(n.net(), b->node_id, flood, peers));
    EXPECT_EQ(reply.node_id, b->node_id);
    const auto stored = route_of(b, n->node_id);
    EXPECT_EQ(stored.addresses.size(), 16u);
    ASSERT_EQ(stored.peer_addresses.size(), 10u);
    EXPECT_EQ(stored.peer_addresses[0].a.size(), 16u);
}

}  // namespace
}  // namespace nimbrel::node::test
