// The connection's statement cache: IN lists of every length stay within its
// bounds, and a statement borrowed while others are dropped stays usable.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "ids.hpp"
#include "temp_db.hpp"

using nimbrel::storage::Db;
using nimbrel::storage::numbered_placeholders;
using nimbrel::storage::testing::node;
using nimbrel::storage::testing::post;
using nimbrel::storage::testing::TempDb;

TEST(StatementCache, InListsOfEveryLengthStayWithinTheBounds) {
    TempDb t;
    auto s = t.open();
    s->db().prepare("INSERT INTO post_recipients (post_id, recipient) VALUES (?1, ?2)").bind_all(post(1), node(5)).exec();
    const auto before = sqlite3_memory_used();
    std::vector<nimbrel::types::NodeId> readers;
    for (int n = 1; n <= 2000; ++n) {
        readers.push_back(node(n % 250));
        if (n % 5 != 0 && n > 20) continue;  // every length up to 20, then every fifth
        ASSERT_EQ(s->get_post_ids_for_recipients(readers).size(), n >= 5 ? 1u : 0u) << n;
        EXPECT_LE(s->db().cached_statements(), Db::kMaxCachedStatements);
        EXPECT_LE(s->db().cached_statement_bytes(), Db::kMaxCachedBytes);
    }
    // Unbounded, these ~400 statements held well over 50 MB.
    EXPECT_LT(sqlite3_memory_used() - before, 16 << 20);
}

TEST(StatementCache, AStatementInUseOutlivesTheStatementsDroppedAroundIt) {
    TempDb t;
    auto s = t.open();
    for (int n = 0; n < 3; ++n) s->add_follow(node(n));
    auto outer = s->db().prepare("SELECT node_id FROM follows ORDER BY node_id");
    ASSERT_TRUE(outer.step());
    // Enough other statements to push the outer one out of the recent set.
    for (std::size_t n = 1; n <= Db::kMaxCachedStatements + 10; ++n) {
        auto st = s->db().prepare("SELECT " + numbered_placeholders(1) + " + " + std::to_string(n));
        st.bind(1, std::int64_t{1});
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.int64(0), static_cast<std::int64_t>(n) + 1);
    }
    int rows = 1;
    while (outer.step()) ++rows;
    EXPECT_EQ(rows, 3);
    EXPECT_LE(s->db().cached_statements(), Db::kMaxCachedStatements);
}
