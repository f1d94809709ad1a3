// The node's upkeep across real node processes on loopback: a node over its
// cache budget evicts at its services' start, keeps its own pinned blob,
// and an evicted blob fetched back from its holder is whole; a node's fresh
// own post that no peer holds is offered by replication and taken.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

// Polls `n`'s blob rows until `done` holds for them or `limit` passes.
template <class Pred>
json wait_rows(NodeProcess& n, Pred done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        json rows = n.ok({{"cmd", "blob_rows"}});
        if (done(rows) || std::chrono::steady_clock::now() > until) return rows;
        std::this_thread::sleep_for(50ms);
    }
}

TEST(E2eUpkeepTest, ANodeOverItsCacheBudgetEvictsKeepsItsPinnedBlobAndFetchesBack) {
    TempRoot root;
    NodeProcess a(root.path() / "a", "127.0.0.2");
    NodeProcess b(root.path() / "b", "127.0.0.3");
    b.connect_and_follow(a);

    const json theirs = a.ok({{"cmd", "post"}, {"text", "two files"}, {"attach_sizes", {20'000, 20'000}}});
    ASSERT_EQ(b.ok({{"cmd", "pull"}, {"peer", a.node_id}})["new_posts"], 1);
    for (const auto& cid : theirs["attachments"]) {
        ASSERT_TRUE(b.ok({{"cmd", "fetch"}, {"cid", cid}, {"peer", a.node_id}})["hash_ok"]) << b.log_tail();
    }
    const json mine = b.ok({{"cmd", "post"}, {"text", "my own file"}, {"attach", 20'000}});
    const std::string own_cid = mine["attachments"][0];
    const json before = b.ok({{"cmd", "blob_rows"}});
    ASSERT_EQ(before["total"], 60'000);

    // A budget below what is held; the cycle's first pass runs as the
    // services start, well within its 300 s period.
    b.ok({{"cmd", "setting"}, {"key", "cache_size_bytes"}, {"value", "25000"}});
    b.ok({{"cmd", "services"}});
    const json after = wait_rows(b, [](const json& r) { return r["total"] <= 25'000; }, 20s);
    ASSERT_EQ(after["total"], 20'000) << b.log_tail();
    ASSERT_EQ(after["rows"].size(), 1u);
    EXPECT_EQ(after["rows"][0]["cid"], own_cid);
    EXPECT_TRUE(after["rows"][0]["pinned"]);
    EXPECT_TRUE(b.ok({{"cmd", "blob"}, {"cid", own_cid}})["hash_ok"]);
    for (const auto& cid : theirs["attachments"]) {
        EXPECT_FALSE(b.ok({{"cmd", "blob"}, {"cid", cid}})["found"]);
    }

    // Fetched back from the holder, the evicted blob hashes to its id.
    const std::string first = theirs["attachments"][0];
    const json back = b.ok({{"cmd", "fetch"}, {"cid", first}, {"peer", a.node_id}});
    EXPECT_TRUE(back["found"]);
    EXPECT_EQ(back["size"], 20'000);
    EXPECT_TRUE(back["hash_ok"]);
    EXPECT_TRUE(b.ok({{"cmd", "blob"}, {"cid", first}})["hash_ok"]);
}

TEST(E2eUpkeepTest, AFreshOwnPostThatNoPeerHoldsIsTakenByReplication) {
    TempRoot root;
    NodeProcess a(root.path() / "a", "127.0.0.2");
    NodeProcess b(root.path() / "b", "127.0.0.3");
    a.ok({{"cmd", "connect"}, {"peer", b.node_id}, {"addr", b.addr}});

    const std::string post_id = a.ok({{"cmd", "post"}, {"text", "keep a copy"}})["post_id"];
    EXPECT_FALSE(b.ok({{"cmd", "get"}, {"post_id", post_id}})["found"]);
    a.ok({{"cmd", "services"}, {"settings", {{"replication_delay_secs", 0}, {"replication_period_secs", 1}}}});
    const json seen = b.ok({{"cmd", "wait_post"}, {"post_id", post_id}, {"timeout_ms", 20000}});
    ASSERT_TRUE(seen["found"]) << a.log_tail() << b.log_tail();
    const json held = b.ok({{"cmd", "get"}, {"post_id", post_id}});
    EXPECT_EQ(held["text"], "keep a copy");
    EXPECT_EQ(held["author"], a.posting_id);
}

}  // namespace
}  // namespace nimbrel::e2e::test
