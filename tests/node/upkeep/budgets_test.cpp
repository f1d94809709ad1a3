// The hourly budgets: taking exactly what is left, one byte more refused and
// the counter kept, eight threads at once never taking more than it held,
// and the refill due at 3,600,000 ms after the last one, not a millisecond
// before, to the role's amounts.
#include "nimbrel/node/budgets.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node {
namespace {

TEST(BudgetsTest, TakingLeavesTheRestOrNothingChanges) {
    std::atomic<std::uint64_t> counter{100};
    EXPECT_FALSE(take_from_budget(counter, 101));
    EXPECT_EQ(counter.load(), 100u);
    EXPECT_TRUE(take_from_budget(counter, 40));
    EXPECT_EQ(counter.load(), 60u);
    EXPECT_TRUE(take_from_budget(counter, 60));
    EXPECT_EQ(counter.load(), 0u);
    EXPECT_FALSE(take_from_budget(counter, 1));
    EXPECT_EQ(counter.load(), 0u);
    EXPECT_TRUE(take_from_budget(counter, 0));
}

TEST(BudgetsTest, ThreadsAtOnceNeverTakeMoreThanTheCounterHeld) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<std::uint64_t> counter{10'000};
        std::atomic<std::uint64_t> taken{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                const std::uint64_t bytes = 1 + static_cast<std::uint64_t>(t % 3);
                for (int i = 0; i < 2'000; ++i) {
                    if (take_from_budget(counter, bytes)) taken += bytes;
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(taken.load() + counter.load(), 10'000u) << "round " << round;
        // Every thread wanted far more than there was: at most 2 bytes (the
        // largest ask but one) can be left.
        EXPECT_LT(counter.load(), 3u) << "round " << round;
    }
}

TEST(BudgetsTest, TheRefillIsDueAfterAWholeHour) {
    struct Case {
        std::uint64_t now, last;
        bool due;
    };
    for (const Case& k : std::vector<Case>{{3'599'999, 0, false},
                                           {3'600'000, 0, true},
                                           {10'000'000, 6'400'001, false},
                                           {10'000'000, 6'400'000, true},
                                           {5, 10'000'000, false},
                                           {UINT64_MAX, 0, true}}) {
        EXPECT_EQ(budget_refill_due(k.now, k.last), k.due) << k.now << " " << k.last;
    }
}

class NodeBudgetsTest : public test::NodesTest {};

TEST_F(NodeBudgetsTest, TheNodesCountersRefillToItsRoleOncePerHour) {
    auto& a = add_node();
    const Budgets full = budgets_for(a->network->device_role);
    EXPECT_EQ(replication_budget_remaining(*a.node), full.replication);
    EXPECT_TRUE(consume_replication_budget(*a.node, full.replication));
    EXPECT_FALSE(consume_replication_budget(*a.node, 1));
    EXPECT_TRUE(consume_delivery_budget(*a.node, 10));
    EXPECT_EQ(delivery_budget_remaining(*a.node), full.delivery - 10);

    clock->advance(std::chrono::milliseconds(3'599'999));
    EXPECT_EQ(replication_budget_remaining(*a.node), 0u);
    EXPECT_EQ(log.count("CDN budgets reset for new hour"), 0u);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(replication_budget_remaining(*a.node), full.replication);
    EXPECT_EQ(delivery_budget_remaining(*a.node), full.delivery);
    EXPECT_EQ(a->budget_reset_ms->load(), clock->now_ms());
    const auto lines = log.lines("CDN budgets reset for new hour");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("role=") + std::string(types::to_debug_text(a->network->device_role))),
              std::string::npos);
    // The next refill is an hour after this one.
    EXPECT_TRUE(consume_delivery_budget(*a.node, 5));
    clock->advance(std::chrono::milliseconds(3'599'999));
    EXPECT_EQ(delivery_budget_remaining(*a.node), full.delivery - 5);
}

}  // namespace
}  // namespace nimbrel::node
