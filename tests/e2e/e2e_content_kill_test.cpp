// A node killed with SIGKILL while it creates a post with four 10 MiB
// attachments: after a restart the post is whole or absent, and every blob
// row's file hashes to its id.
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

constexpr std::size_t kTenMiB = 10 * 1024 * 1024;

int trials() {
    if (const char* t = std::getenv("NIMBREL_E2E_CONTENT_KILL_TRIALS")) return std::max(1, std::atoi(t));
    return 3;
}

json big_post() {
    return {{"cmd", "post"}, {"mode", "public"}, {"text", "four files"}, {"attach_sizes", {kTenMiB, kTenMiB, kTenMiB, kTenMiB}}};
}

TEST(E2eContentKillTest, AKilledCreationLeavesThePostWholeOrAbsent) {
    TempRoot root;
    // How long a creation takes here, so that the kills land inside one.
    std::uint64_t full_ms = 0;
    {
        NodeProcess ref{root.path() / "ref", "127.0.0.5"};
        const auto t = std::chrono::steady_clock::now();
        ref.ok(big_post(), 120s);
        full_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
        ref.quit();
    }
    std::random_device rd;
    const unsigned seed = rd();
    std::mt19937 gen(seed);
    std::cout << "content kill trials seed=" << seed << " full_creation_ms=" << full_ms << std::endl;
    for (int trial = 0; trial < trials(); ++trial) {
        const auto folder = root.path() / ("a" + std::to_string(trial));
        std::uint64_t kill_after_ms = 0;
        {
            NodeProcess a{folder, "127.0.0.2"};
            std::uniform_int_distribution<std::uint64_t> at(0, full_ms + full_ms / 5);
            kill_after_ms = at(gen);
            a.send(big_post());
            std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
            a.kill9();
        }
        SCOPED_TRACE("trial " + std::to_string(trial) + " killed after " + std::to_string(kill_after_ms) + " ms");
        NodeProcess a{folder, "127.0.0.2"};
        const json check = a.ok({{"cmd", "content_check"}}, 120s);
        std::cout << "trial " << trial << " killed after " << kill_after_ms << " ms: " << check.dump() << std::endl;
        EXPECT_EQ(check["partial"], 0);
        EXPECT_EQ(check["bad_files"], 0);
        EXPECT_TRUE(check["blob_rows"] == 0 || check["blob_rows"] == 4) << check.dump();
        a.quit();
    }
}

}  // namespace
}  // namespace nimbrel::e2e::test
