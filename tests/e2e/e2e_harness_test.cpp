// The harness itself: a node handle that goes away takes its process with
// it, the temporary root takes every file, and a node that quits closes
// cleanly and opens again as the same node.
#include <signal.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(E2eHarnessTest, NothingOutlivesTheHandlesOfATest) {
    fs::path folder;
    pid_t running = -1;
    pid_t quitting = -1;
    {
        TempRoot root;
        folder = root.path();
        NodeProcess a{root.path() / "a", "127.0.0.2"};
        NodeProcess b{root.path() / "b", "127.0.0.3"};
        running = a.pid();
        quitting = b.pid();
        a.connect_and_follow(b);
        // An unknown command is an answer, not an end.
        EXPECT_FALSE(a.call({{"cmd", "no such command"}})["ok"]);
        EXPECT_FALSE(a.call({{"cmd", 7}})["ok"]);
        EXPECT_FALSE(a.call(json::array({1, 2}))["ok"]);
        EXPECT_TRUE(a.ok({{"cmd", "info"}})["ok"]);
        b.quit();
        EXPECT_TRUE(process_gone(quitting));
        EXPECT_TRUE(fs::exists(root.path() / "a" / "nimbrel.db"));
        // `a` is still running here, as after a failed assertion.
        EXPECT_FALSE(process_gone(running));
    }
    EXPECT_TRUE(process_gone(running));
    EXPECT_FALSE(fs::exists(folder));
}

TEST(E2eHarnessTest, AQuitNodeOpensAgainAsTheSameNode) {
    TempRoot root;
    std::string node_id;
    std::string posting_id;
    {
        NodeProcess a{root.path() / "a", "127.0.0.2"};
        node_id = a.node_id;
        posting_id = a.posting_id;
        a.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "kept"}});
        a.quit();
    }
    NodeProcess a{root.path() / "a", "127.0.0.2"};
    EXPECT_EQ(a.node_id, node_id);
    EXPECT_EQ(a.posting_id, posting_id);
    EXPECT_EQ(a.ok({{"cmd", "count"}, {"author", posting_id}})["of_author"], 1);
}

}  // namespace
}  // namespace nimbrel::e2e::test
