// The node's background cycles in separate processes: six nodes on
// 127.0.0.2-7 in a ring, their services started with periods of a few
// seconds. A post reaches every follower by the pull cycle alone; a killed
// node's links go and its neighbours fill the slots with a newcomer; a node
// killed and restarted opens a whole database and its first tick pulls what
// it missed.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

const json kSettings = {{"pull_period_secs", 1},     {"pull_stale_age_ms", 0}, {"diff_interval_secs", 2},
                        {"rebalance_period_secs", 3}, {"social_checkin_period_secs", 3},
                        {"anchor_register_period_secs", 3}};

constexpr int kRing = 6;

struct Ring {
    TempRoot root;
    std::vector<std::unique_ptr<NodeProcess>> nodes;

    Ring() {
        for (int i = 0; i < kRing; ++i) nodes.push_back(start(i));
        // Node i links to node i + 1, the last one back to the first.
        for (int i = 0; i < kRing; ++i) {
            const NodeProcess& next = *nodes[(i + 1) % kRing];
            nodes[i]->ok({{"cmd", "connect"}, {"peer", next.node_id}, {"addr", next.addr}});
        }
    }
    std::unique_ptr<NodeProcess> start(int i, const std::string& bind = "") {
        return std::make_unique<NodeProcess>(root.path() / ("n" + std::to_string(i)),
                                             bind.empty() ? "127.0.0." + std::to_string(i + 2) : bind);
    }
    NodeProcess& operator[](int i) { return *nodes[i]; }
    void start_services(NodeProcess& n) { n.ok({{"cmd", "services"}, {"settings", kSettings}}); }
    std::vector<std::string> links(NodeProcess& n) {
        return n.ok({{"cmd", "links"}})["peers"].get<std::vector<std::string>>();
    }
    bool holds(NodeProcess& n, const std::string& post_id, int timeout_ms) {
        return n.ok({{"cmd", "wait_post"}, {"post_id", post_id}, {"timeout_ms", timeout_ms}}, 120s)["found"];
    }
};

TEST(E2eCyclesTest, ATextPostReachesEveryFollowerByThePullCycleAlone) {
    Ring r;
    for (int i = 1; i < kRing; ++i) r[i].ok({{"cmd", "follow"}, {"id", r[0].posting_id}});
    for (int i = 0; i < kRing; ++i) r.start_services(r[i]);
    // Made after every first tick: only the second tier carries it, hop by
    // hop around the ring; nobody pushes.
    std::this_thread::sleep_for(2s);
    const std::string post_id = r[0].ok({{"cmd", "post"}, {"mode", "public"}, {"text", "around the ring"}})["post_id"];
    for (int i = 1; i < kRing; ++i) {
        EXPECT_TRUE(r.holds(r[i], post_id, 60'000)) << "node " << i << "\n" << r[i].log_tail();
        EXPECT_EQ(r[i].ok({{"cmd", "get"}, {"post_id", post_id}})["text"], "around the ring");
    }
}

TEST(E2eCyclesTest, AKilledNodesLinksGoAndTheCyclesFillTheSlotsWithANewcomer) {
    Ring r;
    for (int i = 0; i < kRing; ++i) r.start_services(r[i]);
    const std::string gone = r[3].node_id;
    auto links_of = [&](NodeProcess& n) { return r.links(n); };
    auto holds_link = [](const std::vector<std::string>& l, const std::string& id) {
        return std::find(l.begin(), l.end(), id) != l.end();
    };
    ASSERT_TRUE(holds_link(links_of(r[2]), gone));
    ASSERT_TRUE(holds_link(links_of(r[4]), gone));
    r[3].kill9();
    // A newcomer linked to node 0 alone: the killed node's neighbours learn
    // of it from the routing reports and fill the slot with it.
    NodeProcess newcomer{r.root.path() / "newcomer", "127.0.0.8"};
    newcomer.ok({{"cmd", "connect"}, {"peer", r[0].node_id}, {"addr", r[0].addr}});
    r.start_services(newcomer);
    for (int i : {2, 4}) {
        bool refilled = false;
        const auto until = std::chrono::steady_clock::now() + 180s;
        while (!refilled && std::chrono::steady_clock::now() < until) {
            const auto now = links_of(r[i]);
            refilled = !holds_link(now, gone) && holds_link(now, newcomer.node_id);
            if (!refilled) std::this_thread::sleep_for(500ms);
        }
        EXPECT_TRUE(refilled) << "node " << i << "\n" << r[i].log_tail();
    }
}

TEST(E2eCyclesTest, ANodeKilledAndRestartedOpensWholeAndItsFirstTickPullsWhatItMissed) {
    Ring r;
    for (int i = 1; i < kRing; ++i) r[i].ok({{"cmd", "follow"}, {"id", r[0].posting_id}});
    for (int i = 0; i < kRing; ++i) r.start_services(r[i]);
    const std::string addr = r[5].addr;
    r[5].kill9();
    r.nodes[5].reset();

    const std::string missed = r[0].ok({{"cmd", "post"}, {"mode", "public"}, {"text", "while 5 was down"}})["post_id"];
    ASSERT_TRUE(r.holds(r[4], missed, 60'000)) << r[4].log_tail();

    r.nodes[5] = r.start(5, addr);
    EXPECT_EQ(r[5].ok({{"cmd", "check"}}, 120s)["integrity"], "ok");
    EXPECT_FALSE(r.holds(r[5], missed, 0));
    // Linked again, then the services: the first tick's pull from every
    // peer brings the post.
    r[5].ok({{"cmd", "connect"}, {"peer", r[4].node_id}, {"addr", r[4].addr}});
    r.start_services(r[5]);
    EXPECT_TRUE(r.holds(r[5], missed, 30'000)) << r[5].log_tail();
}

}  // namespace
}  // namespace nimbrel::e2e::test
