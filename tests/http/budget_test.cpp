// The request budget: 5 content and 15 redirect slots, one per address,
// every release exactly once and never below 0.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/http/budget.hpp"

namespace nimbrel::http {
namespace {

namespace asio = boost::asio;

asio::ip::address ip(int n) { return asio::ip::make_address_v4("198.51.100." + std::to_string(n)); }

TEST(Budget, FiveContentThenFifteenRedirectThenNothing) {
    HttpBudget budget;
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(budget.try_acquire(ip(i)), SlotKind::Content) << i;
    EXPECT_FALSE(budget.try_acquire_content(ip(6)));
    for (int i = 6; i <= 20; ++i) EXPECT_EQ(budget.try_acquire(ip(i)), SlotKind::Redirect) << i;
    EXPECT_EQ(budget.try_acquire(ip(21)), std::nullopt);
    EXPECT_FALSE(budget.try_acquire_redirect(ip(21)));
    EXPECT_EQ(budget.content_count(), 5u);
    EXPECT_EQ(budget.redirect_count(), 15u);
    EXPECT_EQ(budget.addresses(), 20u);

    // A freed content slot goes to the next address; a freed redirect slot too.
    budget.release_content(ip(3));
    EXPECT_EQ(budget.try_acquire(ip(21)), SlotKind::Content);
    budget.release_redirect(ip(7));
    EXPECT_EQ(budget.try_acquire(ip(22)), SlotKind::Redirect);
    EXPECT_EQ(budget.try_acquire(ip(23)), std::nullopt);
}

TEST(Budget, OneSlotPerAddressOfEitherKind) {
    HttpBudget budget;
    const auto v6 = asio::ip::make_address("2001:db8::1");
    ASSERT_TRUE(budget.try_acquire_content(ip(1)));
    EXPECT_FALSE(budget.try_acquire_content(ip(1)));  // content slots are still free
    EXPECT_FALSE(budget.try_acquire_redirect(ip(1)));
    EXPECT_EQ(budget.try_acquire(ip(1)), std::nullopt);
    ASSERT_TRUE(budget.try_acquire_redirect(v6));
    EXPECT_FALSE(budget.try_acquire_content(v6));
    // The IPv4-mapped form is another address.
    EXPECT_TRUE(budget.try_acquire_content(asio::ip::make_address("::ffff:198.51.100.1")));
    budget.release_content(ip(1));
    EXPECT_TRUE(budget.try_acquire_content(ip(1)));
}

TEST(Budget, ReleasesNeverGoBelowZeroNorTouchOtherAddresses) {
    HttpBudget budget;
    budget.release_content(ip(1));
    budget.release_redirect(ip(1));
    EXPECT_EQ(budget.content_count(), 0u);
    EXPECT_EQ(budget.redirect_count(), 0u);
    EXPECT_EQ(budget.addresses(), 0u);

    ASSERT_TRUE(budget.try_acquire_content(ip(1)));
    ASSERT_TRUE(budget.try_acquire_content(ip(2)));
    // An address without a slot: only the kind's count falls.
    budget.release_content(ip(9));
    EXPECT_EQ(budget.content_count(), 1u);
    EXPECT_EQ(budget.addresses(), 2u);
    EXPECT_FALSE(budget.try_acquire(ip(1)));
    budget.release_content(ip(1));
    budget.release_content(ip(2));
    budget.release_content(ip(2));
    EXPECT_EQ(budget.content_count(), 0u);
    EXPECT_EQ(budget.addresses(), 0u);
}

TEST(Budget, TheGuardGivesItsSlotBackOnceEvenWhenMoved) {
    auto budget = std::make_shared<HttpBudget>();
    {
        ASSERT_TRUE(budget->try_acquire_redirect(ip(1)));
        SlotGuard first(budget, SlotKind::Redirect, ip(1));
        SlotGuard moved(std::move(first));
        ASSERT_TRUE(budget->try_acquire_redirect(ip(2)));
        EXPECT_EQ(budget->redirect_count(), 2u);
    }
    // Only ip(1)'s slot went back, once.
    EXPECT_EQ(budget->redirect_count(), 1u);
    EXPECT_EQ(budget->addresses(), 1u);
}

TEST(Budget, EightThreadsTakingAndGivingBackAtOnce) {
    HttpBudget budget;
    std::atomic<bool> over{false};
    std::atomic<int> held_content{0}, held_redirect{0}, max_content{0}, max_redirect{0};
    std::array<std::atomic<int>, 25> per_address{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4000; ++round) {
                // Three addresses per thread, some shared with the next thread.
                const int n = 1 + (t * 2 + round % 3) % 24;
                const auto address = ip(n);
                const auto kind = budget.try_acquire(address);
                if (!kind) continue;
                auto& held = *kind == SlotKind::Content ? held_content : held_redirect;
                auto& peak = *kind == SlotKind::Content ? max_content : max_redirect;
                const int now = ++held;
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                if (++per_address[n] > 1) over = true;
                if (budget.content_count() > HttpBudget::kMaxContent) over = true;
                if (budget.redirect_count() > HttpBudget::kMaxRedirect) over = true;
                --per_address[n];
                --held;
                budget.release(*kind, address);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(over);
    EXPECT_LE(max_content.load(), 5);
    EXPECT_LE(max_redirect.load(), 15);
    EXPECT_EQ(budget.content_count(), 0u);
    EXPECT_EQ(budget.redirect_count(), 0u);
    EXPECT_EQ(budget.addresses(), 0u);
}

}  // namespace
}  // namespace nimbrel::http
