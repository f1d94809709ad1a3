// Replication: the pure plan by tables (peer scores, the target, the offer,
// the cut-off), then passes on real nodes over QUIC on 127.0.0.x and the
// virtual clock: no mesh link, nothing to offer, a peer that does not
// answer within 10 s, a real peer that takes the 20 newest of 25 own posts
// and holds them afterwards, and the cycle's first pass at 120 s and the
// next 600 s later.
#include "nimbrel/node/replication.hpp"

#include <gtest/gtest.h>

#include "nimbrel/node/replication_plan.hpp"
#include "node/upkeep/upkeep_fixture.hpp"

namespace nimbrel::node::test {
namespace {

types::Id32 id_of(std::uint8_t b) {
    types::Id32 id{};
    id.fill(b);
    return id;
}

TEST(ReplicationPlanTest, PeerScores) {
    struct Case {
        std::optional<std::string> role;
        std::optional<std::uint8_t> pressure;
        std::uint16_t want;
    };
    // The score is a base for the role plus the pressure: 100 for intermittent, 200 for
    // persistent, 300 for anything else. A missing pressure counts as 128, so no role and no
    // pressure give 428. The role must match exactly: "Persistent" gets 300. The sum can pass 255,
    // as 555 does, so it needs more than a byte.
    for (const Case& k : std::vector<Case>{{std::nullopt, std::nullopt, 428},
                                           {"intermittent", 0, 100},
                                           {"intermittent", std::nullopt, 228},
                                           {"persistent", 10, 210},
                                           {"available", 5, 305},
                                           {"Persistent", 0, 300},
                                           {"", 255, 555},
                                           {"persistent", 255, 455}}) {
        // Cast to int because a std::uint8_t would print as a character; -1 stands for no
        // pressure.
        EXPECT_EQ(replication_peer_score(k.role, k.pressure), k.want)
            << (k.role ? *k.role : "<none>") << " " << (k.pressure ? int(*k.pressure) : -1);
    }
}

TEST(ReplicationPlanTest, TheTargetIsTheBestOtherPeerTheLaterOfEquals) {
    const auto self = id_of(1);
    const auto a = id_of(2), b = id_of(3), c = id_of(4);
    struct Case {
        const char* what;
        std::vector<PeerFacts> peers;
        std::optional<types::NodeId> want;
    };
    // In the highest case the scores are 300, 428 and 355, so b wins. In the tie a and b both
    // reach 228 and the later one is taken; c, last with 127, shows that position alone does not
    // win. Our own 555 loses to a's 100 because we are left out before comparing.
    const std::vector<Case> cases = {
        {"none", {}, std::nullopt},
        {"only ourselves", {{self, std::nullopt, std::nullopt}}, std::nullopt},
        {"one", {{a, "intermittent", 0}}, a},
        {"the highest", {{a, "persistent", 100}, {b, std::nullopt, std::nullopt}, {c, "intermittent", 255}}, b},
        {"a tie: the later", {{a, "persistent", 28}, {b, "intermittent", 128}, {c, "intermittent", 27}}, b},
        {"ourselves never, however high", {{a, "intermittent", 0}, {self, std::nullopt, 255}}, a},
    };
    for (const auto& k : cases) EXPECT_EQ(replication_target(k.peers, self), k.want) << k.what;
}

TEST(ReplicationPlanTest, TheOfferIsTheNewestPostsFewerThanTwoHold) {
    std::vector<OwnPost> posts;
    // Times rise with the ids, from 1001 to 1025, so the offer runs from id 25 down to id 6 and
    // the five oldest fall off.
    for (std::uint8_t i = 1; i <= 25; ++i) posts.push_back({id_of(i), 1000u + i, 0u});
    auto offer = replication_offer(posts);
    ASSERT_EQ(offer.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(offer[i], id_of(static_cast<std::uint8_t>(25 - i)));

    // Ids 2 and 6 have two holders or more, and id 4 has an unknown count, which also keeps it
    // out. Ids 3 and 5 share time 7 and stay in their given order, ahead of id 1 at time 5.
    const std::vector<OwnPost> mixed = {{id_of(1), 5, 0u},           {id_of(2), 9, 2u}, {id_of(3), 7, 1u},
                                        {id_of(4), 8, std::nullopt}, {id_of(5), 7, 0u}, {id_of(6), 3, 5u}};
    EXPECT_EQ(replication_offer(mixed), (std::vector<types::PostId>{id_of(3), id_of(5), id_of(1)}));
    EXPECT_TRUE(replication_offer({{id_of(1), 5, 2u}, {id_of(2), 5, 3u}}).empty());

    const auto request = replication_request(offer);
    EXPECT_EQ(request.post_ids, offer);
    EXPECT_EQ(request.priority, 128);
}

TEST(ReplicationPlanTest, TheCutOffIsThreeDaysBackFlooredAtZero) {
    // The window is 3 x 24 x 3'600 x 1'000 = 259'200'000 ms. One millisecond more gives 1; an
    // earlier time gives 0 instead of wrapping around.
    EXPECT_EQ(replication_cutoff(259'200'001, kReplicationWindowMs), 1u);
    EXPECT_EQ(replication_cutoff(259'200'000, kReplicationWindowMs), 0u);
    EXPECT_EQ(replication_cutoff(5, kReplicationWindowMs), 0u);
    EXPECT_EQ(replication_cutoff(1'800'000'000'000, kReplicationWindowMs), 1'800'000'000'000u - 259'200'000u);
}

class ReplicationTest : public UpkeepTest {};

TEST_F(ReplicationTest, WithoutAMeshLinkNothingIsSent) {
    auto& a = add_node();
    // With a post to offer, only the lack of a peer can end the pass.
    store_post(a, a->default_posting_id, "mine");
    run(run_replication_check(a.node));
    EXPECT_EQ(log.count("No peers for replication"), 1u);
    EXPECT_EQ(log.count("Replication:"), 0u);
}

TEST_F(ReplicationTest, PostsThatTwoPeersHoldOrOlderThanThreeDaysAreNotOffered) {
    auto& a = add_node();
    auto& b = add_node();
    link(a, b);
    store_post(a, a->default_posting_id, "old, held by no one");
    // One millisecond more than the window, so the first post falls before the cutoff. It has no
    // holders, which leaves its age as the only reason to skip it.
    clock->advance(std::chrono::milliseconds(259'200'001));
    const auto p1 = store_post(a, a->default_posting_id, "one");
    const auto p2 = store_post(a, a->node_id, "two");
    in_db(a, [&](storage::Storage& db) {
        for (const auto& p : {p1, p2}) {
            // Two different holders per post, just enough to reach the limit of two.
            db.touch_file_holder(p, UpkeepTest::stranger(7), {}, storage::HolderDirection::Sent);
            db.touch_file_holder(p, UpkeepTest::stranger(8), {}, storage::HolderDirection::Sent);
        }
    });
    run(run_replication_check(a.node));
    EXPECT_EQ(log.count("Replication:"), 0u);
    // The link gives the pass a peer, so it ends for want of posts, and does so without a line.
    EXPECT_EQ(log.count("No peers"), 0u);
}

TEST_F(ReplicationTest, APeerSilentPastTenSecondsFailsTheRequest) {
    auto& a = add_node();
    auto& b = add_node();
    link(a, b);
    store_post(a, a->default_posting_id, "mine");
    // b stays linked, but with its database held it cannot answer the request.
    auto held = hold_database(b);
    bool done = false;
    // Spawned instead of run to its end: the timeout is on the virtual clock, which the test has
    // to move while the pass is waiting.
    asio::co_spawn(io, run_replication_check(a.node), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(drive_advancing([&] { return done; }, 500ms));
    const auto lines = log.lines("Replication: request failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("peer=" + types::id_to_hex(b->node_id) + " error=replication request timed out"),
              std::string::npos);
    // Gives b its database back before the nodes are torn down.
    held.clear();
}

TEST_F(ReplicationTest, ARealPeerTakesTheTwentyNewestOwnPostsAndHoldsThem) {
    auto& a = add_node();
    auto& b = add_node();
    // The request carries only ids, so b has to get the posts themselves from a, which must be
    // taking what comes in.
    a->start_accept_loop();
    link(a, b);
    std::vector<types::PostId> posts;
    for (int i = 0; i < 25; ++i) {
        // Own posts of both own ids, the network id's among the persona's.
        const auto& author = i % 5 == 0 ? a->node_id : a->default_posting_id;
        posts.push_back(store_post(a, author, "post " + std::to_string(i)));
        // A second between posts gives each its own time, so the 20 newest are exactly posts 5 to
        // 24.
        clock->advance(std::chrono::seconds(1));
    }
    run(run_replication_check(a.node));
    EXPECT_EQ(log.count("Replication: peer accepted posts peer=" + types::id_to_hex(b->node_id) +
                        " accepted=20 requested=20"),
              1u);
    // The peer's acceptance is logged before the posts need have arrived, so their arrival is
    // waited for separately.
    ASSERT_TRUE(drive_until([&] {
        for (int i = 5; i < 25; ++i)
            if (!has_post(b, posts[i])) return false;
        return true;
    }));
    // The five oldest are beyond the limit of 20. They are looked for only once the others have
    // arrived.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(has_post(b, posts[i])) << i;
}

TEST_F(ReplicationTest, TheFirstPassRunsAfter120SecondsTheNext600Later) {
    auto& a = add_node();
    ServiceSettings s;
    // The node has no peer, so each pass leaves one "No peers" line, and counting those lines
    // counts the passes.
    ASSERT_TRUE(start_replication_cycle(a.node, s));
    // Each wait stops one second short and then takes that second, which pins the passes to 120 s
    // and 720 s.
    advance(std::chrono::seconds(119));
    EXPECT_EQ(log.count("No peers for replication"), 0u);
    advance(std::chrono::seconds(1));
    EXPECT_EQ(log.count("No peers for replication"), 1u);
    advance(std::chrono::seconds(599));
    EXPECT_EQ(log.count("No peers for replication"), 1u);
    advance(std::chrono::seconds(1));
    EXPECT_EQ(log.count("No peers for replication"), 2u);
}

}  // namespace
}  // namespace nimbrel::node::test
