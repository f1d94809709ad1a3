// What the diagnostics read of a node: its latest activity entries, oldest
// first, unchanged by reading.
#include "nimbrel/node/diagnostics.hpp"

#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node::test {
namespace {

// Writes two entries straight into a node's activity log and reads them back through
// get_activity_log with limits of 2, 200 and 0.
class DiagnosticsTest : public NodesTest {};

TEST_F(DiagnosticsTest, TheActivityLogReadsItsLastEntriesAndStaysAsItWas) {
    auto& a = add_node();
    // A node may have logged entries of its own while starting, so the total is checked against
    // this count.
    const std::size_t held = a->activity_log->size();
    a->activity_log->log(activity::ActivityLevel::Warn, activity::ActivityCategory::Growth, "first");
    a->activity_log->log(activity::ActivityLevel::Info, activity::ActivityCategory::Relay, "second");
    const auto two = get_activity_log(*a.node, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].message, "first");
    EXPECT_EQ(two[1].message, "second");
    EXPECT_EQ(two[1].category, activity::ActivityCategory::Relay);
    const auto all = get_activity_log(*a.node, 200);
    // A limit above the log's size gives just what is there.
    EXPECT_EQ(all.size(), held + 2);
    EXPECT_EQ(get_activity_log(*a.node, 200), all);
    EXPECT_TRUE(get_activity_log(*a.node, 0).empty());
}

}  // namespace
}  // namespace nimbrel::node::test
