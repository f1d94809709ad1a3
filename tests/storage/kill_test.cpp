// A process killed with SIGKILL while it stores posts loses nothing it had
// stored and leaves no post half written: every post reported stored is there
// with all its readers, and the file passes SQLite's integrity check.
#include <gtest/gtest.h>

#include <random>

#include "ids.hpp"
#include "kill_rounds.hpp"
#include "temp_db.hpp"

using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;

namespace {

nimbrel::types::PostVisibility readers_for(std::uint32_t n) {
    nimbrel::types::PostVisibility::Encrypted e;
    for (int r = 0; r < 3; ++r) {
        e.recipients.push_back({node(static_cast<int>(n % 50) + r + 1), std::vector<std::uint8_t>(60, 1)});
    }
    return nimbrel::types::PostVisibility{e};
}

nimbrel::types::Post post_number(std::uint32_t n) {
    nimbrel::types::Post p;
    p.author = node(200);
    p.content = std::string(200 + n % 300, 'x');
    p.timestamp_ms = 1000 + n;
    return p;
}

// Post n's id: two bytes of n, so that runs of thousands stay distinct.
nimbrel::types::PostId id_of(std::uint32_t n) {
    auto id = post(0);
    id[0] = static_cast<std::uint8_t>(n);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    return id;
}

}  // namespace

TEST(Kill, APostStoreKilledAtAnyPointKeepsEveryStoredPostWhole) {
    constexpr std::uint32_t kMaxPosts = 4000;
    std::mt19937 rng(20261216);
    const int rounds = kill_rounds(3);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        TempDb t;
        { auto s = t.open(); }
        const std::size_t kill_after = std::uniform_int_distribution<std::size_t>(1, 300)(rng);
        auto reported = run_and_kill(
            [&](const auto& report) {
                auto s = Storage::open_secondary(t.path(), t.options());
                for (std::uint32_t n = 0; n < kMaxPosts; ++n) {
                    s->store_post_with_visibility(id_of(n), post_number(n), readers_for(n));
                    report(n);
                }
            },
            kill_after);
        ASSERT_GE(reported.size(), kill_after);

        auto s = t.open();
        {
            auto check = s->db().prepare("PRAGMA integrity_check");
            ASSERT_TRUE(check.step());
            EXPECT_EQ(check.text(0), "ok");
        }
        const auto held = s->post_count();
        // Everything reported is there; at most the one post in flight besides.
        EXPECT_GE(held, reported.size());
        EXPECT_LE(held, reported.size() + 1);
        for (std::uint32_t n = 0; n < held; ++n) {
            ASSERT_EQ(s->get_post(id_of(n)), post_number(n)) << n;
            auto st = s->db().prepare("SELECT COUNT(*) FROM post_recipients WHERE post_id = ?1");
            st.bind(1, id_of(n));
            st.step();
            EXPECT_EQ(st.int64(0), 3) << n;
        }
        auto all = s->db().prepare("SELECT COUNT(*) FROM post_recipients");
        all.step();
        EXPECT_EQ(static_cast<std::uint64_t>(all.int64(0)), held * 3);
    }
}
