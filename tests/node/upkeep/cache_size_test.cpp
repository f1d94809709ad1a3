// The one reading of "cache_size_bytes": unsigned decimal text with an
// optional "+", anything else (or nothing) the 1 GiB default; 0 stays 0
// ("Unlimited"). Read from a real database, a missing row and a failed read
// give the default too.
#include "nimbrel/node/cache_size.hpp"

#include <gtest/gtest.h>

#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node {
namespace {

TEST(CacheSizeTest, TheSettingTextAsABudget) {
    const std::uint64_t def = 1'073'741'824;
    struct Case {
        std::optional<std::string> text;
        std::uint64_t want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, def},
        {"", def},
        {"0", 0},
        {"+0", 0},
        {"268435456", 268'435'456},
        {"+536870912", 536'870'912},
        {"0001", 1},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", def},
        {"99999999999999999999", def},
        {"+", def},
        {"++1", def},
        {"-1", def},
        {"-0", def},
        {" 1", def},
        {"1 ", def},
        {"1e9", def},
        {"1.5", def},
        {"0x10", def},
        {"1_000", def},
        {"abc", def},
        {std::string("1\0", 2), def},
    };
    for (const auto& k : cases) {
        const auto text = k.text ? std::optional<std::string_view>(*k.text) : std::nullopt;
        EXPECT_EQ(cache_size_from_setting(text), k.want) << (k.text ? *k.text : "<none>");
    }
    EXPECT_EQ(parse_unsigned_decimal("42"), 42u);
    EXPECT_EQ(parse_unsigned_decimal("x"), std::nullopt);
}

class CacheSizeReadTest : public test::NodesTest {};

TEST_F(CacheSizeReadTest, ReadFromTheDatabase) {
    auto& a = add_node();
    EXPECT_EQ(run(read_cache_size_bytes(*a->storage)), kDefaultCacheSizeBytes);
    in_db(a, [](storage::Storage& db) { db.set_setting("cache_size_bytes", "+5000"); });
    EXPECT_EQ(run(read_cache_size_bytes(*a->storage)), 5000u);
    in_db(a, [](storage::Storage& db) { db.set_setting("cache_size_bytes", "0"); });
    EXPECT_EQ(run(read_cache_size_bytes(*a->storage)), 0u);
    // A read that fails counts as missing.
    in_db(a, [](storage::Storage& db) { db.db().sqlite().exec("DROP TABLE settings"); });
    EXPECT_EQ(run(read_cache_size_bytes(*a->storage)), kDefaultCacheSizeBytes);
}

}  // namespace
}  // namespace nimbrel::node
