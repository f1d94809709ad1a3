// The sync after a follow, on a real node with the virtual clock: a sync
// that has not ended after 15 s of the node's time is dropped with one
// debug event, and one that fails leaves its error at debug level; the
// follow stays either way. The stuck sync waits on the node's database
// (every pooled connection held), so no socket I/O runs while time moves.
#include "commands/people/auto_sync.hpp"
#include "node/support/nodes_fixture.hpp"
#include "posts/post_fixture.hpp"

namespace nimbrel::desktop::testing::people {
namespace {

using namespace std::chrono_literals;

class AutoSync : public node::test::NodesTest {
protected:
    node::test::LogCapture desktop_log{{"desktop"}};
    const std::string timed_out = "Auto-sync after follow timed out (15s)";
    const std::string failed = "Auto-sync after follow failed";
};

TEST_F(AutoSync, AStuckSyncIsDroppedAtFifteenSecondsOfNodeTime) {
    auto& n = add_node();
    const auto target = posts::make_author().id;
    in_db(n, [&](storage::Storage& db) { db.add_follow(target); });

    bool ended = false;
    {
        auto held = hold_database(n);
        boost::asio::co_spawn(io, commands::people::follow_auto_sync(n.node, target), [&](std::exception_ptr) { ended = true; });
        settle(50ms);
        ASSERT_GE(clock->sleepers(), 1u);  // the deadline
        clock->advance(14s);
        settle(50ms);
        EXPECT_FALSE(ended);
        EXPECT_EQ(desktop_log.count(timed_out), 0u);
        clock->advance(1s);
        EXPECT_TRUE(drive_until([&] { return ended; }, 10s));
    }
    settle(50ms);
    EXPECT_EQ(desktop_log.count(timed_out), 1u);
    EXPECT_EQ(desktop_log.count(failed), 0u);
    EXPECT_NE(desktop_log.lines(timed_out)[0].find("debug"), std::string::npos);
    EXPECT_TRUE(in_db(n, [&](storage::Storage& db) { return db.is_following(target); }));
}

TEST_F(AutoSync, AFailedSyncIsLoggedWithItsError) {
    auto& n = add_node();
    const auto target = posts::make_author().id;  // nobody knows a way there
    in_db(n, [&](storage::Storage& db) { db.add_follow(target); });
    bool ended = false;
    boost::asio::co_spawn(io, commands::people::follow_auto_sync(n.node, target), [&](std::exception_ptr) { ended = true; });
    EXPECT_TRUE(drive_advancing([&] { return ended; }));
    EXPECT_EQ(desktop_log.count(failed + " error="), 1u);
    EXPECT_EQ(desktop_log.count(timed_out), 0u);
    EXPECT_TRUE(in_db(n, [&](storage::Storage& db) { return db.is_following(target); }));
}

}  // namespace
}  // namespace nimbrel::desktop::testing::people
