// Blob eviction on a real node: real SQLite rows and blob files in a
// temporary folder, the virtual clock. What goes is removed whole (holders,
// manifest, row, file) in priority order until the excess is freed; a
// budget of 0 or a total within the budget touches nothing; pinned blobs
// stay, with the line saying the budget cannot be met; a row that cannot be
// deleted keeps its file and the walk goes on; the own personas and the
// followed ids weigh as they should; the cycle runs on its period with the
// budget of the setting; closing the node mid-walk leaves rows and files
// agreeing, and nothing changes after close.
#include "nimbrel/node/eviction.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/node/services.hpp"
#include "node/upkeep/upkeep_fixture.hpp"

namespace nimbrel::node::test {
namespace {

class EvictionTest : public UpkeepTest {};

TEST_F(EvictionTest, NoLimitOrATotalWithinTheBudgetTouchesNothing) {
    auto& a = add_node();
    const auto ids = add_blobs(a, {{stranger(9), 10}, {stranger(9), 10}, {stranger(9), 10}});
    EXPECT_EQ(run(evict_blobs(a.node, 0)), 0u);
    EXPECT_EQ(run(evict_blobs(a.node, 30)), 0u);
    EXPECT_EQ(run(evict_blobs(a.node, 31)), 0u);
    EXPECT_EQ(rows(a).size(), 3u);
    EXPECT_EQ(files(a, ids).size(), 3u);
    EXPECT_EQ(log.count("Blob eviction complete"), 0u);
    EXPECT_EQ(log.count("Evicted blob"), 0u);
}

TEST_F(EvictionTest, TheLowestGoWholeUntilTheExcessIsFreed) {
    auto& a = add_node();
    const auto ids = add_blobs(a, {{stranger(9), 5}, {stranger(9), 5}, {stranger(9), 5}, {stranger(9), 5}});
    // The first and the last were read a day later than the other two.
    clock->advance(std::chrono::hours(24));
    in_db(a, [&](storage::Storage& db) {
        db.touch_blob_access(ids[0]);
        db.touch_blob_access(ids[3]);
        for (const auto& cid : ids) {
            db.touch_file_holder(cid, stranger(7), {"127.0.0.9:1"}, storage::HolderDirection::Received);
            db.store_cdn_manifest(cid, "{}", stranger(9), 1);
        }
    });
    // 20 bytes against a budget of 11: 9 to free, so two 5-byte blobs go.
    EXPECT_EQ(run(evict_blobs(a.node, 11)), 2u);
    EXPECT_EQ(rows(a), (std::set<types::BlobId>{ids[0], ids[3]}));
    EXPECT_EQ(files(a, ids), (std::set<types::BlobId>{ids[0], ids[3]}));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const bool kept = i == 0 || i == 3;
        in_db(a, [&](storage::Storage& db) {
            EXPECT_EQ(db.get_file_holder_count(ids[i]), kept ? 1u : 0u) << i;
            EXPECT_EQ(db.get_cdn_manifest(ids[i]).has_value(), kept) << i;
        });
    }
    const auto evicted = log.lines("Evicted blob");
    ASSERT_EQ(evicted.size(), 2u);
    EXPECT_NE(evicted[0].find("cid=" + types::id_to_hex(ids[1])), std::string::npos);
    EXPECT_NE(evicted[1].find("cid=" + types::id_to_hex(ids[2])), std::string::npos);
    EXPECT_NE(evicted[0].find("size=5"), std::string::npos);
    EXPECT_EQ(log.count("Blob eviction complete evicted=2 bytes_freed=10"), 1u);
}

TEST_F(EvictionTest, PinnedBlobsStayAndThePassSaysTheBudgetCannotBeMet) {
    auto& a = add_node();
    const auto ids = add_blobs(a, {{stranger(9), 50, true}, {stranger(9), 5}, {stranger(9), 50, true}, {stranger(9), 5}});
    EXPECT_EQ(run(evict_blobs(a.node, 10)), 2u);
    EXPECT_EQ(rows(a), (std::set<types::BlobId>{ids[0], ids[2]}));
    EXPECT_EQ(files(a, ids), (std::set<types::BlobId>{ids[0], ids[2]}));
    EXPECT_EQ(log.count("Blob eviction cannot meet the budget: only pinned blobs left bytes_to_free=100 bytes_freed=10"),
              1u);
    EXPECT_EQ(log.count("Blob eviction complete evicted=2 bytes_freed=10"), 1u);
    // Only pinned blobs left: nothing more goes, and the pass says so again.
    EXPECT_EQ(run(evict_blobs(a.node, 10)), 0u);
    EXPECT_EQ(rows(a).size(), 2u);
    EXPECT_EQ(log.count("Blob eviction cannot meet the budget: only pinned blobs left bytes_to_free=90 bytes_freed=0"),
              1u);
}

TEST_F(EvictionTest, ARowThatCannotBeDeletedKeepsItsFileAndTheWalkGoesOn) {
    auto& a = add_node();
    const auto ids = add_blobs(a, {{stranger(9), 5}, {stranger(9), 5}, {stranger(9), 5}});
    in_db(a, [&](storage::Storage& db) {
        db.store_cdn_manifest(ids[0], "{}", stranger(9), 1);
        db.db().sqlite().exec("CREATE TRIGGER keep_blob BEFORE DELETE ON blobs WHEN old.cid = X'" +
                              types::id_to_hex(ids[0]) + "' BEGIN SELECT RAISE(ABORT, 'row is kept'); END;");
    });
    // 5 to free: the first (lowest, in row order) fails, the second goes.
    EXPECT_EQ(run(evict_blobs(a.node, 10)), 1u);
    EXPECT_EQ(rows(a), (std::set<types::BlobId>{ids[0], ids[2]}));
    EXPECT_EQ(files(a, ids), (std::set<types::BlobId>{ids[0], ids[2]}));
    // Its manifest went before the row delete failed.
    EXPECT_FALSE(in_db(a, [&](storage::Storage& db) { return db.get_cdn_manifest(ids[0]); }).has_value());
    const auto failed = log.lines("Failed to evict blob");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("cid=" + types::id_to_hex(ids[0]) + " error=row is kept"), std::string::npos);
    EXPECT_EQ(log.count("Blob eviction complete evicted=1 bytes_freed=5"), 1u);
}

// Several blobs in one batch, one whose row cannot go and one whose holders
// cannot: each fails alone with its own error, the others of the batch go
// whole, and the walk takes as many more as the failures left unfreed.
TEST_F(EvictionTest, FailuresInsideABatchFailOnlyTheirBlob) {
    auto& a = add_node();
    const auto ids = add_blobs(a, {{stranger(9), 5},
                                   {stranger(9), 5},
                                   {stranger(9), 5},
                                   {stranger(9), 5},
                                   {stranger(9), 5},
                                   {stranger(9), 5},
                                   {stranger(9), 5}});
    in_db(a, [&](storage::Storage& db) {
        for (const auto& cid : ids) {
            db.touch_file_holder(cid, stranger(7), {"127.0.0.9:1"}, storage::HolderDirection::Received);
            db.store_cdn_manifest(cid, "{}", stranger(9), 1);
        }
        db.db().sqlite().exec("CREATE TRIGGER keep_blob BEFORE DELETE ON blobs WHEN old.cid = X'" +
                              types::id_to_hex(ids[1]) + "' BEGIN SELECT RAISE(ABORT, 'row is kept'); END;");
        db.db().sqlite().exec("CREATE TRIGGER keep_holder BEFORE DELETE ON file_holders WHEN old.file_id = X'" +
                              types::id_to_hex(ids[2]) + "' BEGIN SELECT RAISE(ABORT, 'holder is kept'); END;");
    });
    // 35 bytes against 15: 20 to free, the first four planned together; two
    // fail, so two more go after them.
    EXPECT_EQ(run(evict_blobs(a.node, 15)), 4u);
    EXPECT_EQ(rows(a), (std::set<types::BlobId>{ids[1], ids[2], ids[6]}));
    EXPECT_EQ(files(a, ids), (std::set<types::BlobId>{ids[1], ids[2], ids[6]}));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The kept row's cleanup went before its delete failed; the blob whose
        // holders could not go keeps its manifest too (the two go together).
        const bool cleaned = i != 2 && i != 6;
        in_db(a, [&](storage::Storage& db) {
            EXPECT_EQ(db.get_file_holder_count(ids[i]), cleaned ? 0u : 1u) << i;
            EXPECT_EQ(db.get_cdn_manifest(ids[i]).has_value(), !cleaned) << i;
        });
    }
    const auto failed = log.lines("Failed to evict blob");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_NE(failed[0].find("cid=" + types::id_to_hex(ids[1]) + " error=row is kept"), std::string::npos);
    EXPECT_NE(failed[1].find("cid=" + types::id_to_hex(ids[2]) + " error=holder is kept"), std::string::npos);
    const auto evicted = log.lines("Evicted blob");
    ASSERT_EQ(evicted.size(), 4u);
    const std::size_t order[] = {0, 3, 4, 5};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(evicted[i].find("cid=" + types::id_to_hex(ids[order[i]])), std::string::npos) << i;
    }
    EXPECT_EQ(log.count("Blob eviction complete evicted=4 bytes_freed=20"), 1u);
}

TEST_F(EvictionTest, EveryOwnPersonaWeighsFiveAndFollowedIdsTwo) {
    auto& a = add_node();
    crypto::Seed seed;
    randombytes_buf(seed.data(), seed.size());
    types::PostingIdentity second;
    second.node_id = crypto::public_key_from_seed(seed);
    second.secret_seed = seed;
    second.display_name = "Second";
    const types::NodeId followed = stranger(0x33);
    in_db(a, [&](storage::Storage& db) {
        db.upsert_posting_identity(second);
        db.add_follow(followed);
    });
    // Row order: the persona's first, so that only its weight keeps it.
    const auto ids = add_blobs(a, {{second.node_id, 5}, {followed, 5}, {stranger(9), 5}, {a->default_posting_id, 5}});
    EXPECT_EQ(run(evict_blobs(a.node, 10)), 2u);
    EXPECT_EQ(rows(a), (std::set<types::BlobId>{ids[0], ids[3]}));
    EXPECT_EQ(log.count("cid=" + types::id_to_hex(ids[2]) + fmt::format(" score={} ", 0.1)), 1u);
    EXPECT_EQ(log.count("cid=" + types::id_to_hex(ids[1]) + fmt::format(" score={} ", 2.0)), 1u);
}

TEST_F(EvictionTest, WithTheFollowsUnreadableEveryOtherAuthorWeighsATenth) {
    auto& a = add_node();
    const types::NodeId followed = stranger(0x33);
    in_db(a, [&](storage::Storage& db) { db.add_follow(followed); });
    const auto ids = add_blobs(a, {{followed, 5}, {a->node_id, 5}, {stranger(9), 5}});
    in_db(a, [](storage::Storage& db) { db.db().sqlite().exec("DROP TABLE follows"); });
    EXPECT_EQ(run(evict_blobs(a.node, 5)), 2u);
    EXPECT_EQ(rows(a), (std::set<types::BlobId>{ids[1]}));
    EXPECT_EQ(log.count("cid=" + types::id_to_hex(ids[0]) + fmt::format(" score={} ", 0.1)), 1u);
}

TEST_F(EvictionTest, TheCycleRunsAtOnceThenEveryPeriodWithTheSettingsBudget) {
    auto& a = add_node();
    in_db(a, [](storage::Storage& db) { db.set_setting("cache_size_bytes", "+10"); });
    add_blobs(a, {{stranger(9), 5}, {stranger(9), 5}, {stranger(9), 5}});
    run(start_node_services(a.node));
    settle(20ms);
    EXPECT_EQ(log.count("Eviction cycle complete evicted=1"), 1u);
    EXPECT_EQ(rows(a).size(), 2u);

    // A setting changed later reaches only a later start.
    in_db(a, [](storage::Storage& db) { db.set_setting("cache_size_bytes", "0"); });
    add_blobs(a, {{stranger(9), 5}, {stranger(9), 5}});
    advance(std::chrono::seconds(299));
    EXPECT_EQ(rows(a).size(), 4u);
    advance(std::chrono::seconds(1));
    EXPECT_EQ(log.count("Eviction cycle complete evicted=2"), 1u);
    EXPECT_EQ(rows(a).size(), 2u);
    // Within the budget: the next pass logs nothing.
    advance(std::chrono::seconds(300));
    EXPECT_EQ(log.count("Eviction cycle complete"), 2u);
}

TEST_F(EvictionTest, ACycleThatCannotReadTheTotalSaysSoAndGoesOn) {
    auto& a = add_node();
    add_blobs(a, {{stranger(9), 5}, {stranger(9), 5}});
    in_db(a, [](storage::Storage& db) { db.db().sqlite().exec("ALTER TABLE blobs RENAME TO blobs_away"); });
    ASSERT_TRUE(start_eviction_cycle(a.node, ServiceSettings{}, 5));
    settle(20ms);
    EXPECT_EQ(log.count("Eviction cycle failed error="), 1u);
    in_db(a, [](storage::Storage& db) { db.db().sqlite().exec("ALTER TABLE blobs_away RENAME TO blobs"); });
    advance(std::chrono::seconds(300));
    EXPECT_EQ(log.count("Eviction cycle complete evicted=1"), 1u);
}

class EvictionCloseTest : public UpkeepTest {};

TEST_F(EvictionCloseTest, ClosingMidWalkLeavesRowsAndFilesAgreeingAndNothingChangesAfter) {
    // A blocking pool of its own threads: the files of a batch go while the
    // task waits, as on a running node.
    auto& a = add_node([](NodeOptions& o) { o.blocking_threads = 2; });
    std::vector<BlobSpec> specs(5'000, BlobSpec{stranger(9), 1});
    const auto ids = add_blobs(a, specs);
    // At the first blob removed, every database connection is taken: the
    // walk cannot start its next batch until the test lets go.
    std::vector<storage::StorageGuard> held;
    bool hooked = false;
    hook->on_line = [&](const std::string& line) {
        if (hooked || line.rfind("Evicted blob", 0) != 0) return;
        hooked = true;
        while (auto g = a->storage->try_get()) held.push_back(std::move(*g));
    };
    ASSERT_TRUE(start_eviction_cycle(a.node, ServiceSettings{}, 1));
    ASSERT_TRUE(drive_until([&] { return hooked; }));
    EXPECT_EQ(held.size(), storage::StoragePool::kConnections);
    a->tasks->stop();
    hook->on_line = nullptr;
    held.clear();
    run(a->close());

    const auto left_rows = rows(a);
    const auto left_files = files(a, ids);
    EXPECT_EQ(left_rows, left_files) << "rows " << left_rows.size() << " files " << left_files.size();
    // At most the batch under way and one more went.
    EXPECT_GE(left_rows.size(), ids.size() - 2 * kEvictionBatch);
    EXPECT_LT(left_rows.size(), ids.size());
    EXPECT_EQ(log.count("Blob eviction complete"), 0u);
    advance(std::chrono::seconds(600));
    EXPECT_EQ(rows(a), left_rows);
    EXPECT_EQ(files(a, ids), left_files);
}

}  // namespace
}  // namespace nimbrel::node::test
