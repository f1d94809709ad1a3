// Blob priorities, their order and the eviction walk, as tables: the formula
// term by term, pinned blobs always last, the walk stopping exactly when
// enough is freed, a failed removal letting the walk go further exactly as
// a one-by-one walk would, and never a pinned blob handed out.
#include "nimbrel/node/eviction_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>

namespace nimbrel::node {
namespace {

using storage::EvictionCandidate;

// Every blob time and every score in these tests is measured in milliseconds against this fixed
// instant, so no result depends on the real clock. It lies far above the largest span subtracted
// below (90 days, 7,776,000,000 ms), which keeps the unsigned subtractions from wrapping.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;

// All bytes are alike, so the first byte of an id gives back the number it was made from. The
// order and walk tests rely on this when they read `cid[0]` to name a blob.
types::NodeId id_of(std::uint8_t b) {
    types::NodeId id{};
    id.fill(b);
    return id;
}

// The baseline sets no pin, holders or peer copies and puts both times at `kNow`, so a case that
// changes one field shows the effect of that field alone. `n` must differ within a test, because
// it is how the blob is told from the others afterwards.
EvictionCandidate make_blob(std::uint8_t n, std::uint64_t size = 5) {
    EvictionCandidate c;
    c.cid = id_of(n);
    c.post_id = id_of(static_cast<std::uint8_t>(n + 100));
    c.author = id_of(0xEE);  // a stranger
    c.size_bytes = size;
    c.created_at = kNow;
    c.last_accessed_at = kNow;
    return c;
}

const types::NodeId kOwn = id_of(0x01);
const types::NodeId kPersona = id_of(0x02);
const types::NodeId kFollowed = id_of(0x03);

TEST(BlobPriorityTest, EachTermOfTheFormula) {
    // The first set holds the ids weighed as own (5.0), the second those weighed as followed
    // (2.0); an author in neither gets 0.1.
    const AuthorWeights authors({kOwn, kPersona}, {kFollowed});
    struct Case {
        const char* what;
        std::function<void(EvictionCandidate&)> set;
        double want;
    };
    // The wanted values add up a pin (1000), the holders' share and a product: author weight, read
    // recency, age and peer copies. Recency is 1 for a fresh read, a half at 15 days and 0 from 30
    // days on. One day of age or one peer copy halves the product, three quarter it. Holders give
    // 50/3 each for one and two, then jump to a flat 100 from three. Times in the future count as
    // now.
    const std::vector<Case> cases = {
        {"a stranger's fresh blob", [](EvictionCandidate&) {}, 0.1},
        {"own network id", [](EvictionCandidate& c) { c.author = kOwn; }, 5.0},
        {"another persona", [](EvictionCandidate& c) { c.author = kPersona; }, 5.0},
        {"followed", [](EvictionCandidate& c) { c.author = kFollowed; }, 2.0},
        {"pinned", [](EvictionCandidate& c) { c.pinned = true; }, 1000.1},
        {"one holder", [](EvictionCandidate& c) { c.downstream_count = 1; }, 50.0 / 3.0 + 0.1},
        {"two holders", [](EvictionCandidate& c) { c.downstream_count = 2; }, 100.0 / 3.0 + 0.1},
        {"three holders", [](EvictionCandidate& c) { c.downstream_count = 3; }, 100.1},
        {"forty holders", [](EvictionCandidate& c) { c.downstream_count = 40; }, 100.1},
        {"read 15 days ago", [](EvictionCandidate& c) { c.last_accessed_at = kNow - 15 * kDay; }, 0.05},
        {"read 30 days ago", [](EvictionCandidate& c) { c.last_accessed_at = kNow - 30 * kDay; }, 0.0},
        {"read 40 days ago", [](EvictionCandidate& c) { c.last_accessed_at = kNow - 40 * kDay; }, 0.0},
        {"read in the future", [](EvictionCandidate& c) { c.last_accessed_at = kNow + 5 * kDay; }, 0.1},
        {"a day old", [](EvictionCandidate& c) { c.created_at = kNow - kDay; }, 0.05},
        {"three days old", [](EvictionCandidate& c) { c.created_at = kNow - 3 * kDay; }, 0.025},
        {"created in the future", [](EvictionCandidate& c) { c.created_at = kNow + kDay; }, 0.1},
        {"one peer copy", [](EvictionCandidate& c) { c.peer_copies = 1; }, 0.05},
        {"three peer copies", [](EvictionCandidate& c) { c.peer_copies = 3; }, 0.025},
        {"all at once",
         [](EvictionCandidate& c) {
             // Shows which terms add and which multiply: 1000 + 16.667 + 5.0 * 0.125 = 1017.292.
             // The three halvings touch only the author's 5.0, not the pin or the holders' share.
             c.author = kOwn;
             c.pinned = true;
             c.downstream_count = 1;
             c.last_accessed_at = kNow - 15 * kDay;
             c.created_at = kNow - kDay;
             c.peer_copies = 1;
         },
         1000.0 + 50.0 / 3.0 + 5.0 * 0.5 * 0.5 * 0.5},
        {"times at 0", [](EvictionCandidate& c) {
             // A last read at 0 is some 20,800 days before `kNow`, so recency is 0 and wipes out
             // the whole product.
             c.created_at = 0;
             c.last_accessed_at = 0;
         }, 0.0},
    };
    for (const auto& k : cases) {
        // A new candidate for each case, since the setters change it in place and would otherwise
        // pile up.
        EvictionCandidate c = make_blob(1);
        k.set(c);
        EXPECT_NEAR(blob_priority(c, authors, kNow), k.want, 1e-12) << k.what;
    }
    // The standalone form counts only the one id as own.
    EvictionCandidate persona = make_blob(1);
    persona.author = kPersona;
    EXPECT_NEAR(compute_blob_priority_standalone(persona, kOwn, {kFollowed}, kNow), 0.1, 1e-12);
    persona.author = kOwn;
    EXPECT_NEAR(compute_blob_priority_standalone(persona, kOwn, {kFollowed}, kNow), 5.0, 1e-12);
}

TEST(EvictionOrderTest, LowestFirstEqualsInTheirOrderPinnedLast) {
    const AuthorWeights authors({kOwn}, {kFollowed});
    std::vector<EvictionCandidate> rows;
    // The highest an unpinned blob can score: own, fresh, three holders (105).
    auto best_unpinned = make_blob(1);
    best_unpinned.author = kOwn;
    best_unpinned.downstream_count = 3;
    rows.push_back(best_unpinned);
    // The lowest a pinned one can score: a stranger's, unread for months.
    auto worst_pinned = make_blob(2);
    // With recency at 0 only the pin's 1000 is left, still far above the 105 of the best unpinned
    // blob.
    worst_pinned.pinned = true;
    worst_pinned.last_accessed_at = kNow - 90 * kDay;
    rows.push_back(worst_pinned);
    auto read_yesterday = make_blob(3);
    read_yesterday.last_accessed_at = kNow - kDay;
    rows.push_back(read_yesterday);
    auto read_40_days_ago = make_blob(4);
    read_40_days_ago.last_accessed_at = kNow - 40 * kDay;
    rows.push_back(read_40_days_ago);
    // Equal to each other (both unread for 40 days): kept in row order.
    auto same_a = make_blob(5);
    same_a.last_accessed_at = kNow - 40 * kDay;
    rows.push_back(same_a);
    auto same_b = make_blob(6);
    same_b.last_accessed_at = kNow - 50 * kDay;
    rows.push_back(same_b);
    auto with_holders = make_blob(7);
    with_holders.downstream_count = 3;
    with_holders.last_accessed_at = kNow - kDay;
    rows.push_back(with_holders);

    // Blobs 4, 5 and 6 all score 0 and keep their row order, although 6 was read longest ago: a
    // tie is not broken by age. Blob 3 keeps part of its 0.1, blob 7 has the holders' 100 on top
    // of that, then come 105 and 1000.
    const auto order = eviction_order(rows, authors, kNow);
    std::vector<std::uint8_t> got;
    for (const auto& s : order) got.push_back(s.blob.cid[0]);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{4, 5, 6, 3, 7, 1, 2}));
    EXPECT_NEAR(order[5].priority, 105.0, 1e-12);
    EXPECT_NEAR(order[6].priority, 1000.0, 1e-12);
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LE(order[i - 1].priority, order[i].priority);
}

// The score is just the position, counted from 1, so the list is already in ascending order and
// `cid[0]` names the position. Pinned blobs are not moved to the end here; callers must list them
// last.
std::vector<ScoredBlob> scored(const std::vector<std::pair<std::uint64_t, bool>>& sizes_pinned) {
    std::vector<ScoredBlob> out;
    std::uint8_t n = 1;
    for (const auto& [size, pinned] : sizes_pinned) {
        auto c = make_blob(n, size);
        c.pinned = pinned;
        out.push_back({static_cast<double>(n), c});
        ++n;
    }
    return out;
}

// Runs the walk in batches of `batch`, every blob freed unless listed in `fails`;
// the blobs removed, in order.
std::vector<std::uint8_t> walk_all(EvictionWalk& walk, std::size_t batch, const std::set<std::uint8_t>& fails = {}) {
    // Each removal is reported through `freed` before the next batch is asked for, because the
    // walk decides from that total whether to go on.
    std::vector<std::uint8_t> removed;
    for (;;) {
        const auto next = walk.next(batch);
        // An empty batch is the only way out of the loop, so the walk has to move past failed
        // blobs instead of offering them again.
        if (next.empty()) break;
        for (const auto& s : next) {
            EXPECT_FALSE(s.blob.pinned) << "a pinned blob was handed out";
            // A failed blob is not reported, so its bytes stay missing and later blobs must make
            // up for them.
            if (fails.count(s.blob.cid[0])) continue;
            walk.freed(s.blob.size_bytes);
            removed.push_back(s.blob.cid[0]);
        }
    }
    return removed;
}

TEST(EvictionWalkTest, StopsOnceEnoughIsFreed) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint64_t, bool>> blobs;
        std::uint64_t to_free;
        std::vector<std::uint8_t> removed;
        std::uint64_t freed;
        bool short_at_pinned;
    };
    // In the second case 5 + 3 = 8 is still short of 10, so the 7 goes too, giving 15, and the 4
    // stays. `short_at_pinned` needs both a shortfall and a pinned blob in the way: reaching 10
    // just before one, or running out of blobs with none, leaves it false.
    const std::vector<Case> cases = {
        {"10 over, 5-byte blobs: exactly two", {{5, false}, {5, false}, {5, false}}, 10, {1, 2}, 10, false},
        {"10 over, the third passes it", {{5, false}, {3, false}, {7, false}, {4, false}}, 10, {1, 2, 3}, 15, false},
        {"one large blob frees it all", {{100, false}, {1, false}}, 10, {1}, 100, false},
        {"met exactly before the pinned", {{6, false}, {4, false}, {50, true}}, 10, {1, 2}, 10, false},
        {"short at the pinned", {{3, false}, {4, false}, {50, true}, {50, true}}, 10, {1, 2}, 7, true},
        {"only pinned", {{50, true}}, 10, {}, 0, true},
        {"the list runs out", {{3, false}, {4, false}}, 10, {1, 2}, 7, false},
        {"empty blobs count", {{0, false}, {0, false}, {10, false}}, 10, {1, 2, 3}, 10, false},
    };
    for (const auto& k : cases) {
        // 256 is longer than any list here, so with it only the sizes, not the batch limit, can
        // keep a batch from taking too much.
        for (std::size_t batch : {1, 2, 256}) {
            EvictionWalk walk(scored(k.blobs), k.to_free);
            EXPECT_EQ(walk_all(walk, batch), k.removed) << k.what << " batch " << batch;
            EXPECT_EQ(walk.bytes_freed(), k.freed) << k.what;
            EXPECT_EQ(walk.short_at_pinned(), k.short_at_pinned) << k.what;
        }
    }
}

// A one-by-one walk, as the reference: before each blob, stop when enough is
// freed or the blob is pinned.
std::vector<std::uint8_t> one_by_one(const std::vector<ScoredBlob>& order, std::uint64_t to_free,
                                     const std::set<std::uint8_t>& fails, bool& short_at_pinned) {
    std::vector<std::uint8_t> removed;
    std::uint64_t freed = 0;
    short_at_pinned = false;
    for (const auto& s : order) {
        // This check must come before the pinned one: a target met just ahead of a pinned blob is
        // not a shortfall. A target of 0 removes nothing and is never short.
        if (freed >= to_free) break;
        if (s.blob.pinned) {
            short_at_pinned = true;
            break;
        }
        if (fails.count(s.blob.cid[0])) continue;
        freed += s.blob.size_bytes;
        removed.push_back(s.blob.cid[0]);
    }
    return removed;
}

TEST(EvictionWalkTest, BatchesWithFailuresRemoveWhatAOneByOneWalkRemoves) {
    // The fixed seed gives the same 500 rounds on every run, so a round number in a failure
    // message can be reproduced.
    std::mt19937 gen(41);
    for (int round = 0; round < 500; ++round) {
        std::vector<std::pair<std::uint64_t, bool>> blobs;
        const int n = 1 + static_cast<int>(gen() % 30);
        // Ranges from 0 (all pinned) to `n` (none pinned), with the pinned blobs always forming
        // the tail that `scored` expects.
        const int pinned_from = static_cast<int>(gen() % (n + 1));
        for (int i = 0; i < n; ++i) blobs.emplace_back(gen() % 20, i >= pinned_from);
        std::set<std::uint8_t> fails;
        for (int i = 1; i <= n; ++i)
            if (gen() % 4 == 0) fails.insert(static_cast<std::uint8_t>(i));
        // Targets of 0 to 199 against up to 30 blobs of 0 to 19 bytes give rounds that end early
        // as well as rounds that fall short.
        const std::uint64_t to_free = gen() % 200;
        const auto order = scored(blobs);
        bool want_short = false;
        const auto want = one_by_one(order, to_free, fails, want_short);
        for (std::size_t batch : {1, 3, 7, 256}) {
            // A walk keeps its position and its freed total, so each batch size starts a new one
            // over the same order and the same failures.
            EvictionWalk walk(order, to_free);
            EXPECT_EQ(walk_all(walk, batch, fails), want) << "round " << round << " batch " << batch;
            EXPECT_EQ(walk.short_at_pinned(), want_short) << "round " << round << " batch " << batch;
        }
    }
}

}  // namespace
}  // namespace nimbrel::node
