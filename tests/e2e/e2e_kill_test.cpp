// A node killed with SIGKILL in the middle of a large pull: its database
// opens again whole, holds no torn post, and the next pull completes.
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

constexpr std::uint64_t kPosts = 10'000;

int trials() {
    if (const char* t = std::getenv("NIMBREL_E2E_KILL_TRIALS")) return std::max(1, std::atoi(t));
    return 3;
}

TEST(E2eKillTest, AKilledPullLeavesAWholeDatabaseAndTheNextPullCompletes) {
    TempRoot root;
    NodeProcess b{root.path() / "b", "127.0.0.3"};
    EXPECT_EQ(b.ok({{"cmd", "bulk"}, {"count", kPosts}}, 300s)["stored"], kPosts);

    // How long a whole pull takes here, so that the kills land inside one.
    std::uint64_t full_ms = 0;
    {
        NodeProcess ref{root.path() / "ref", "127.0.0.5"};
        ref.connect_and_follow(b);
        const json pulled = ref.ok({{"cmd", "pull"}, {"peer", b.node_id}}, 120s);
        ASSERT_EQ(pulled["new_posts"], kPosts);
        full_ms = pulled["elapsed_ms"];
        ref.quit();
    }

    std::random_device rd;
    const unsigned seed = rd();
    std::mt19937 gen(seed);
    std::cout << "kill trials seed=" << seed << " full_pull_ms=" << full_ms << std::endl;
    for (int trial = 0; trial < trials(); ++trial) {
        const auto folder = root.path() / ("a" + std::to_string(trial));
        std::uint64_t kill_after_ms = 0;
        {
            NodeProcess a{folder, "127.0.0.2"};
            a.connect_and_follow(b);
            std::uniform_int_distribution<std::uint64_t> at(0, full_ms + full_ms / 5);
            kill_after_ms = at(gen);
            a.send({{"cmd", "pull"}, {"peer", b.node_id}});
            std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
            a.kill9();
        }
        SCOPED_TRACE("trial " + std::to_string(trial) + " killed after " + std::to_string(kill_after_ms) + " ms");
        NodeProcess a{folder, "127.0.0.2"};
        const json check = a.ok({{"cmd", "check"}}, 120s);
        EXPECT_EQ(check["integrity"], "ok");
        EXPECT_EQ(check["torn"], 0);
        const std::uint64_t held = a.ok({{"cmd", "count"}, {"author", b.posting_id}})["of_author"];
        std::cout << "trial " << trial << " killed after " << kill_after_ms << " ms, held " << held << std::endl;
        a.ok({{"cmd", "connect"}, {"peer", b.node_id}, {"addr", b.addr}});
        const json pulled = a.ok({{"cmd", "pull"}, {"peer", b.node_id}}, 120s);
        EXPECT_EQ(pulled["new_posts"].get<std::uint64_t>(), kPosts - held);
        EXPECT_EQ(a.ok({{"cmd", "count"}, {"author", b.posting_id}})["of_author"], kPosts);
        EXPECT_EQ(a.ok({{"cmd", "check"}}, 120s)["torn"], 0);
        a.quit();
    }
}

}  // namespace
}  // namespace nimbrel::e2e::test
