// Follows: which writes keep or reset a follow's visibility and sync time,
// which follows are stale for a maximum age, and malformed ids failing lists.
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/ids.hpp"
#include "storage/temp_db.hpp"

namespace {

using nimbrel::storage::testing::node;
using nimbrel::storage::testing::TempDb;
using nimbrel::types::FollowVisibility;
using nimbrel::types::NodeId;

std::vector<NodeId> sorted(std::vector<NodeId> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::uint64_t last_sync_of(nimbrel::storage::Storage& s, const NodeId& id) {
    for (const auto& [n, t] : s.get_follows_with_last_sync()) {
        if (n == id) return t;
    }
    ADD_FAILURE() << "not followed";
    return 0;
}

TEST(Follows, AddKeepsAnExistingFollowWhileAddWithVisibilityReplacesIt) {
    TempDb t;
    auto s = t.open();
    s->add_follow_with_visibility(node(1), FollowVisibility::Private);
    s->update_follow_last_sync(node(1), 500);
    s->add_follow(node(1));  // stays private, keeps its sync time
    s->add_follow(node(2));
    EXPECT_EQ(sorted(s->list_follows()), (std::vector{node(1), node(2)}));
    EXPECT_EQ(s->list_public_follows(), std::vector{node(2)});
    EXPECT_EQ(last_sync_of(*s, node(1)), 500u);

    s->update_follow_last_sync(node(2), 700);
    s->add_follow_with_visibility(node(2), FollowVisibility::Private);
    EXPECT_EQ(last_sync_of(*s, node(2)), 0u);
    EXPECT_TRUE(s->list_public_follows().empty());

    s->add_follow_with_visibility(node(1), FollowVisibility::Public);
    EXPECT_EQ(s->list_public_follows(), std::vector{node(1)});

    s->remove_follow(node(1));
    s->remove_follow(node(9));  // not followed: no error
    EXPECT_EQ(s->list_follows(), std::vector{node(2)});
}

TEST(Follows, StaleFollowsAndRecordedSyncs) {
    TempDb t;
    t.set_now(10'000);
    auto s = t.open();
    s->add_follow(node(1));
    s->add_follow(node(2));
    s->update_follow_last_sync(node(3), 9'000);  // not followed: nothing happens
    EXPECT_EQ(s->list_follows().size(), 2u);

    s->update_follow_last_sync(node(1), 8'000);
    struct Case {
        std::uint64_t max_age;
        std::vector<NodeId> stale;
    };
    const Case cases[] = {
        {0, {node(1), node(2)}},      // cutoff = now: everything older is stale
        {1'999, {node(1), node(2)}},  // cutoff 8001
        {2'000, {node(2)}},           // cutoff 8000: a sync at the cutoff is fresh
        {9'999, {node(2)}},           // never synced is older than any cutoff above 0
        {10'000, {}},                 // cutoff 0
        {50'000, {}},                 // age beyond now: cutoff 0, nothing stale
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sorted(s->get_stale_follows(c.max_age)), c.stale) << "max age " << c.max_age;
    }

    s->update_follow_last_sync(node(1), 3'000);  // an older time overwrites a newer one
    EXPECT_EQ(last_sync_of(*s, node(1)), 3'000u);
}

TEST(Follows, AMalformedIdFailsEveryList) {
    TempDb t;
    auto s = t.open();
    s->add_follow(node(1));
    s->db().exec("INSERT INTO follows (node_id, visibility) VALUES (x'010203', 'public')");
    for (auto list : {+[](nimbrel::storage::Storage& st) { st.list_follows(); },
                      +[](nimbrel::storage::Storage& st) { st.list_public_follows(); },
                      +[](nimbrel::storage::Storage& st) { st.get_stale_follows(0); },
                      +[](nimbrel::storage::Storage& st) { st.get_follows_with_last_sync(); }}) {
        try {
            list(*s);
            ADD_FAILURE() << "a malformed id was skipped";
        } catch (const nimbrel::Error& e) {
            EXPECT_STREQ(e.what(), "invalid node id length: 3");
        }
    }
}

}  // namespace
