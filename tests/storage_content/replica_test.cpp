// Replica confirmations: one row per post and peer whose time moves forward,
// counted and listed by age.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "nimbrel/storage/storage.hpp"
#include "storage/ids.hpp"
#include "storage/temp_db.hpp"

using namespace nimbrel;
using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;

namespace {
constexpr std::uint64_t kHour = 3'600'000;
}

TEST(Replicas, ConfirmationsAreCountedAndListedWithinTheAge) {
    TempDb t;
    auto s = t.open();
    const std::uint64_t now = 100 * kHour;

    t.set_now(now - 2 * kHour);
    s->record_replica(post(1), node(1));
    s->record_replica(post(1), node(2));
    t.set_now(now - kHour);
    s->record_replica(post(1), node(3));  // exactly at the cutoff
    t.set_now(now - 60'000);
    s->record_replica(post(1), node(2));  // confirmed again: same row, new time
    s->record_replica(post(2), node(4));
    t.set_now(now);

    auto rows = s->db().prepare("SELECT COUNT(*), MAX(last_confirmed_ms) FROM post_replicas WHERE node_id = ?1");
    rows.bind(1, node(2));
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.int64(0), 1);
    EXPECT_EQ(rows.u64(1), now - 60'000);

    EXPECT_EQ(s->get_replica_count(post(1), kHour), 2u);
    EXPECT_EQ(s->get_replica_count(post(1), 3 * kHour), 3u);
    EXPECT_EQ(s->get_replica_count(post(1), UINT64_MAX), 3u);
    EXPECT_EQ(s->get_replica_count(post(9), kHour), 0u);

    auto peers = s->get_replica_peers(post(1), kHour);
    std::sort(peers.begin(), peers.end());
    EXPECT_EQ(peers, (std::vector<types::NodeId>{node(2), node(3)}));

    // A malformed peer id is left out of the list.
    s->db()
        .prepare("INSERT INTO post_replicas (post_id, node_id, last_confirmed_ms) VALUES (?1, ?2, ?3)")
        .bind_all(post(1), std::vector<std::uint8_t>(31, 1), now)
        .exec();
    EXPECT_EQ(s->get_replica_peers(post(1), kHour).size(), 2u);
    EXPECT_EQ(s->get_replica_count(post(1), kHour), 3u);
}
