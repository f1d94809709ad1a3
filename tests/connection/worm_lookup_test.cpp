// Worm lookups over small meshes of real nodes on 127.0.0.1: what this node
// finds itself, the fan-out to its mesh peers, the bloom to a recommended
// wide peer and its single forward, the fan-out's 500 ms, the cooldown.
#include <gtest/gtest.h>

#include "connection/worm_fixture.hpp"
#include "storage/ids.hpp"

namespace nimbrel::connection::test {
namespace {

TEST_F(WormMesh, FanOutFindsTheTargetAmongAMeshPeersPeers) {
    auto& a = add_node();
    auto& b1 = add_node();
    auto& b2 = add_node();
    auto& b3 = add_node();
    auto& t = add_node();
    link(a, b1);
    link(a, b2);
    link(a, b3);
    link(b2, t);
    auto result = await(lookup(a, t.id()));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->node_id, t.id());
    EXPECT_EQ(result->reporter, b2.id());
    EXPECT_EQ(result->addresses, std::vector<std::string>{t.addr_text()});
    for (WormNode* b : {&b1, &b2, &b3}) {
        auto seen = b->seen();
        // The fan-out's answers may be aborted after the hit, but each peer was asked once.
        ASSERT_LE(seen.size(), 1u);
        if (seen.empty()) continue;
        EXPECT_EQ(seen.front().ttl, 0);
        EXPECT_EQ(seen.front().target, t.id());
        EXPECT_EQ(seen.front().visited, std::vector<NodeId>{a.id()});
    }
    EXPECT_EQ(b2.seen().size(), 1u);
    EXPECT_TRUE(t.seen().empty());  // ttl 0: nobody forwards
}

// Ten nodes: A's mesh is B1..B4; B3's peer C reports D and, in its second
// ring, T (A-B3-C-D-T, four hops). Only B3 knows of T, from C's report.
TEST_F(WormMesh, FanOutReachesATargetFourHopsAwayThroughAPeersReports) {
    auto& a = add_node();
    std::vector<WormNode*> bs;
    for (int i = 0; i < 4; ++i) bs.push_back(&add_node());
    auto& c = add_node();
    auto& d = add_node();
    auto& t = add_node();
    auto& e1 = add_node();
    auto& e2 = add_node();
    for (auto* b : bs) link(a, *b);
    link(*bs[2], c);
    link(c, d);
    link(d, t);
    link(*bs[0], e1);
    link(e1, e2);
    with_db(*bs[2], [&](storage::Storage& db) {
        db.set_peer_n1(c.id(), {d.id()});
        db.set_peer_n2(c.id(), {t.id()});
    });
    auto result = await(lookup(a, t.id()));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->node_id, t.id());
    EXPECT_EQ(result->reporter, bs[2]->id());
    EXPECT_TRUE(result->addresses.empty());  // no reporter gives an address here
    for (WormNode* n : {&c, &d, &t, &e1, &e2}) EXPECT_TRUE(n->seen().empty());
}

// A -> B1 (mesh) recommends W; W is dialled (bloom, ttl 1) and forwards once
// to its mesh peers; X, a mesh peer of W, has the target T.
TEST_F(WormMesh, BloomAndOneForwardReachATargetFourHopsAway) {
    auto& a = add_node();
    auto& b1 = add_node();
    auto& w = add_node();
    auto& x = add_node();
    auto& t = add_node();
    auto& far = add_node();
    link(a, b1);
    link(b1, w, PeerSlotKind::Wide, PeerSlotKind::Local);
    link(w, x);
    link(x, t);
    link(t, far);  // one hop past the forward: never asked
    accept_dials(w);
    auto result = await(lookup(a, t.id()));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->node_id, t.id());
    EXPECT_EQ(result->reporter, x.id());
    EXPECT_EQ(result->addresses, std::vector<std::string>{t.addr_text()});
    EXPECT_EQ(w.inbound.load(), 1);
    ASSERT_EQ(w.seen().size(), 1u);
    EXPECT_EQ(w.seen().front().ttl, 1);
    ASSERT_EQ(x.seen().size(), 1u);
    EXPECT_EQ(x.seen().front().ttl, 0);
    EXPECT_EQ(x.seen().front().worm_id, w.seen().front().worm_id);
    EXPECT_EQ(x.seen().front().visited, std::vector<NodeId>{a.id()});
    // B1 saw the fan-out's query and then W's forward of the same worm id,
    // which it answered empty at once.
    EXPECT_EQ(b1.seen().size(), 2u);
    EXPECT_TRUE(t.seen().empty());
    EXPECT_TRUE(far.seen().empty());
}

TEST_F(WormMesh, FanOutPastFiveHundredMillisecondsGivesNoBloom) {
    auto& a = add_node();
    auto& slow = add_node();
    auto& b1 = add_node();
    auto& w = add_node();
    slow.silent = true;
    link(a, slow);
    link(a, b1);
    link(b1, w, PeerSlotKind::Wide, PeerSlotKind::Local);
    accept_dials(w);
    const NodeId target = valid_id();
    auto f = lookup(a, target);
    wait_for([&] { return slow.seen().size() == 1 && b1.seen().size() == 1; });
    await_sleepers(2);  // the search's 3 s and the fan-out's 500 ms
    clock->advance(499ms);
    EXPECT_NE(f.wait_for(50ms), std::future_status::ready);
    clock->advance(1ms);
    EXPECT_EQ(await(std::move(f)), std::nullopt);
    EXPECT_EQ(w.inbound.load(), 0);
    EXPECT_TRUE(w.seen().empty());
    with_db(a, [&](storage::Storage& db) { EXPECT_TRUE(db.is_worm_cooldown(target, kWormCooldownMs)); });
}

TEST_F(WormMesh, MissKeepsTheTargetQuietForFiveMinutes) {
    auto& a = add_node();
    auto& b1 = add_node();
    link(a, b1);
    const NodeId target = valid_id();
    EXPECT_EQ(await(lookup(a, target)), std::nullopt);
    EXPECT_EQ(b1.seen().size(), 1u);
    EXPECT_EQ(await(lookup(a, target)), std::nullopt);
    clock->advance(240s);
    EXPECT_EQ(await(lookup(a, target)), std::nullopt);
    EXPECT_EQ(b1.seen().size(), 1u) << "asked again within the cooldown";
    // Another target is not held back by this one's miss.
    EXPECT_EQ(await(lookup(a, valid_id())), std::nullopt);
    EXPECT_EQ(b1.seen().size(), 2u);
    clock->advance(60s);
    EXPECT_EQ(await(lookup(a, target)), std::nullopt);
    EXPECT_EQ(b1.seen().size(), 3u);
}

TEST_F(WormMesh, WhatThisNodeKnowsItselfIsAnsweredWithoutAQuery) {
    auto& a = add_node();
    auto& b1 = add_node();
    auto& b2 = add_node();
    link(a, b1);
    link(a, b2);
    const NodeId reported = valid_id(), recent = valid_id(), unknown_recent = valid_id();
    // b2 is a recent peer of `recent_target`; `reported` is in b1's reported first ring.
    const NodeId recent_target = valid_id();
    with_db(a, [&](storage::Storage& db) {
        db.set_peer_n1(b1.id(), {reported});
        types::PublicProfile profile;
        profile.node_id = recent_target;
        profile.recent_peers = {unknown_recent, b2.id(), recent};
        db.store_profile(profile);
    });
    auto mesh_hit = await(lookup(a, b1.id()));
    ASSERT_TRUE(mesh_hit);
    EXPECT_EQ(*mesh_hit, (types::WormResult{b1.id(), {b1.addr_text()}, a.id(), 0, {}, {}}));
    auto ring_hit = await(lookup(a, reported));
    ASSERT_TRUE(ring_hit);
    EXPECT_EQ(*ring_hit, (types::WormResult{reported, {}, a.id(), 0, {}, {}}));
    auto recent_hit = await(lookup(a, recent_target));
    ASSERT_TRUE(recent_hit);
    EXPECT_EQ(recent_hit->node_id, b2.id());
    EXPECT_TRUE(b1.seen().empty());
    EXPECT_TRUE(b2.seen().empty());
}

// The hit ends the fan-out at once: the silent peer's exchange is aborted,
// not waited for (time never moves here, so its 500 ms cannot end it).
TEST_F(WormMesh, HitAbortsTheExchangesStillRunning) {
    auto& a = add_node();
    auto& slow = add_node();
    auto& b = add_node();
    auto& t = add_node();
    slow.silent = true;
    link(a, slow);
    link(a, b);
    link(b, t);
    auto f = lookup(a, t.id());
    auto result = await(std::move(f));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reporter, b.id());
}

TEST_F(WormMesh, ContentSearchNamesTheHolderOfThePost) {
    auto& a = add_node();
    auto& b1 = add_node();
    auto& b2 = add_node();
    link(a, b1);
    link(a, b2);
    const NodeId author = valid_id(), keeper = valid_id();
    const auto post_id = storage::testing::post(7);
    with_db(b2, [&](storage::Storage& db) {
        db.touch_file_holder(post_id, keeper, {}, storage::HolderDirection::Received);
    });
    auto f = asio::co_spawn(
        pool.io,
        [&]() -> asio::awaitable<WormOutcome> {
            auto [tx, rx] = runtime::make_oneshot<WormOutcome>();
            auto starting = run_content_search(a.manager, no_resolver(), author, post_id, std::nullopt,
                                                 std::move(tx));
            co_await std::move(starting);
            auto receiving = rx.receive();
            co_return co_await std::move(receiving);
        },
        asio::use_future);
    auto result = await(std::move(f));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->node_id, author);  // no found_id: the target stands in
    EXPECT_EQ(result->post_holder, keeper);
    EXPECT_EQ(result->reporter, b2.id());
    EXPECT_TRUE(result->addresses.empty());
    // A content search records no miss.
    with_db(a, [&](storage::Storage& db) { EXPECT_FALSE(db.is_worm_cooldown(author, kWormCooldownMs)); });
}

}  // namespace
}  // namespace nimbrel::connection::test
