// The seen-id caches: the 30,000 ms duplicate window, the bound on their
// size under a flood of fresh ids, and the upkeep trim.
#include <gtest/gtest.h>

#include <unordered_set>

#include "nimbrel/connection/seen_ids.hpp"

namespace nimbrel::connection {
namespace {

ExchangeId id(std::uint32_t n) {
    ExchangeId out{};
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
}

TEST(SeenIds, ARepeatInsideThirtySecondsIsADuplicate) {
    SeenIds seen;
    const std::uint64_t t = 1'000'000;
    EXPECT_FALSE(seen.check_and_record(id(1), t));
    EXPECT_TRUE(seen.check_and_record(id(1), t + 29'999));
    EXPECT_EQ(seen.recorded_at(id(1)), t);  // a duplicate does not restamp
    EXPECT_FALSE(seen.check_and_record(id(1), t + 30'000));
    EXPECT_EQ(seen.recorded_at(id(1)), t + 30'000);
    // A time recorded after now counts as just now.
    EXPECT_TRUE(seen.check_and_record(id(1), t));
}

TEST(SeenIds, AFloodOfFreshIdsKeepsTheCacheBounded) {
    SeenIds seen(1000);
    std::uint32_t fresh = 0;
    std::uint64_t now = 5'000'000;
    std::size_t largest = 0;
    // 200 fresh ids every second for ten minutes of flood.
    for (int second = 0; second < 600; ++second) {
        for (int i = 0; i < 200; ++i) EXPECT_FALSE(seen.check_and_record(id(++fresh), now));
        largest = std::max(largest, seen.size());
        now += 1000;
    }
    EXPECT_LE(largest, 1000u);
    // At a rate under the bound, only the window's ids are held.
    SeenIds slow(100'000);
    for (int second = 0; second < 600; ++second) {
        for (int i = 0; i < 50; ++i) slow.check_and_record(id(++fresh), now);
        now += 1000;
    }
    EXPECT_LE(slow.size(), 50u * 31);
}

TEST(SeenIds, SizeBoundKeepsTheNewestIds) {
    SeenIds seen(3);
    for (std::uint32_t i = 1; i <= 5; ++i) seen.check_and_record(id(i), 100);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen.recorded_at(id(2)).has_value());
    EXPECT_TRUE(seen.recorded_at(id(5)).has_value());
    EXPECT_TRUE(seen.check_and_record(id(5), 101));
}

TEST(SeenIds, TrimRemovesOldEntriesAndOnesStampedInTheFuture) {
    SeenIds seen;
    seen.record(id(3), 90'000);   // later than now: removed as well
    seen.record(id(1), 10'000);   // age 30,000: removed
    seen.record(id(2), 10'001);   // age 29,999: kept
    EXPECT_EQ(seen.trim_older_than(40'000, 30'000), 2u);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen.recorded_at(id(2)).has_value());
}

TEST(SeenIds, IdsChosenToShareTheirFirstBytesDoNotShareAHash) {
    // A flooding peer keeps the first eight bytes fixed and varies the rest:
    // every id must still land in its own bucket, or each check is a scan.
    SeenIds::Hash hash;
    std::unordered_set<std::size_t> hashes;
    const std::uint32_t n = 10'000;
    for (std::uint32_t i = 0; i < n; ++i) {
        ExchangeId chosen{};
        chosen.fill(0xAB);
        for (int b = 0; b < 4; ++b) chosen[12 + b] = static_cast<std::uint8_t>(i >> (8 * b));
        hashes.insert(hash(chosen));
    }
    EXPECT_GE(hashes.size(), n - 2);
    // And the lookups still find what was recorded.
    SeenIds seen(n);
    ExchangeId a{}, b{};
    a.fill(7);
    b.fill(7);
    b[15] = 8;
    EXPECT_FALSE(seen.check_and_record(a, 1000));
    EXPECT_FALSE(seen.check_and_record(b, 1000));
    EXPECT_TRUE(seen.check_and_record(a, 1001));
}

}  // namespace
}  // namespace nimbrel::connection
