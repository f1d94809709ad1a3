// Syncing with one peer between whole nodes on 127.0.0.x: a peer out of
// reach leaves the follow's sync time alone; the prefetch runs only after a
// pull that brought posts; a punched target (a session, no mesh link) is
// pulled from, its engagement fetch counting 0; a peer not followed syncs
// to the end.
#include "connect_nodes_fixture.hpp"
#include "nimbrel/node/sync_with.hpp"

namespace nimbrel::node::test {
namespace {

class SyncWithTest : public ConnectNodesTest {
protected:
    std::optional<std::uint64_t> last_sync(TestNode& a, const NodeId& id) {
        return in_db(a, [&](storage::Storage& db) -> std::optional<std::uint64_t> {
            for (const auto& [node, at] : db.get_follows_with_last_sync())
                if (node == id) return at;
            return std::nullopt;
        });
    }
    std::string sync(TestNode& a, TestNode& b) { return outcome(sync_with(a.node, b->node_id)); }
};

TEST_F(SyncWithTest, APeerOutOfReachFailsWithTheCascadesErrorAndLeavesTheFollowAlone) {
    auto& a = add_node();
    auto& b = add_node();
    in_db(a, [&](storage::Storage& db) {
        db.add_follow(b->node_id);
        db.update_follow_last_sync(b->node_id, 12'345);
    });
    EXPECT_EQ(sync(a, b), cannot_resolve_message(b->node_id));
    EXPECT_EQ(last_sync(a, b->node_id), 12'345u);
    EXPECT_EQ(log.count("Sync complete"), 0u);
}

TEST_F(SyncWithTest, ThePrefetchFollowsOnlyAPullThatBroughtPosts) {
    // The post is already held without its attachment's file (posts=0), or
    // is new (posts=1); only the second pull leads to the blob.
    for (const bool already_held : {true, false}) {
        SCOPED_TRACE(already_held ? "held" : "new");
        auto& a = add_node();
        auto& b = add_node();
        const std::vector<std::uint8_t> bytes(3000, already_held ? 1 : 2);
        const auto cid = blob::compute_blob_id(bytes);
        const auto post = store_post(b, b->default_posting_id, "with a picture", {bytes});
        if (already_held) store_post(a, b->default_posting_id, "with a picture", {bytes}, false);
        in_db(a, [&](storage::Storage& db) { db.add_follow(b->default_posting_id); });
        link(a, b);
        EXPECT_EQ(sync(a, b), "");
        EXPECT_TRUE(has_post(a, post));
        EXPECT_EQ(log.count("Sync complete peer=" + hex(b) + " posts=" + (already_held ? "0" : "1") +
                            " engagement_headers="),
                  1u);
        EXPECT_EQ(a->blob_store->has(cid), !already_held);
    }
}

TEST_F(SyncWithTest, APunchedTargetIsPulledFromAndItsEngagementCountsZero) {
    auto& a = add_node();
    auto& r = add_node();
    auto& b = add_node();
    link(b, r);
    link(a, r);
    b->start_accept_loop();
    const auto post = store_post(b, b->default_posting_id, "after the punch");
    in_db(a, [&](storage::Storage& db) { db.add_follow(b->default_posting_id); });
    mark_unreachable(a, b);
    EXPECT_EQ(sync(a, b), "");
    EXPECT_EQ(log.count("Connected via hole punch peer=" + hex(b)), 1u);
    EXPECT_TRUE(has_post(a, post));
    EXPECT_EQ(log.count("Sync complete peer=" + hex(b) + " posts=1 engagement_headers=0"), 1u);
}

TEST_F(SyncWithTest, APeerThatIsNotFollowedSyncsToTheEnd) {
    auto& a = add_node();
    auto& b = add_node();
    link(a, b);
    EXPECT_EQ(sync(a, b), "");
    EXPECT_EQ(log.count("Sync complete peer=" + hex(b) + " posts=0"), 1u);
    EXPECT_EQ(last_sync(a, b->node_id), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::node::test
