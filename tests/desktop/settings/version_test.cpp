// The version comparison of the release check, as tables: pieces that are
// not numbers hold no place, a pre-release is older than its release and
// never newer than another of the same numbers.
#include <gtest/gtest.h>

#include "commands/settings/version.hpp"

namespace nimbrel::desktop::commands::settings {
namespace {

TEST(VersionIsNewer, TheWorkedTable) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"0.6.3", "0.6.2", true},        {"0.6.2", "0.6.2", false},      {"0.7", "0.6.2", true},
        {"0.6.2.0", "0.6.2", false},     {"0.6.2.1", "0.6.2", true},     {"0.6.10", "0.6.9", true},
        {"0.6.9", "0.6.10", false},      {"0.6.2", "0.6.2-beta", true},  {"0.6.2-beta", "0.6.2", false},
        {"0.6.3-beta", "0.6.2", true},   {"0.6.2-rc2", "0.6.2-rc1", false}, {"0.6.2-rc1", "0.6.2-rc2", false},
        {"v0.7.0", "0.6.2", true},       {"", "0.6.2", false},           {"", "", false},
        {"0.6.1", "0.6.2", false},       {"1.0", "0.6.2", true},         {"1..2", "1.2", false},
        {"1..3", "1.2", true},           {"+1.0", "0.9", true},          {"1.x.3", "1.3", false},
        {"4294967296.1", "0.9", true},   {"4294967295", "4294967294", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " against " + c.current);
        EXPECT_EQ(version_is_newer(c.candidate, c.current), c.newer);
    }
}

// The first hyphen ends the numbers and marks a pre-release, so "1-2-3" gives only 1 and "-1"
// gives none. Before it, a piece may start with a plus but may hold no space: "+3. 5.6 .7" keeps 3
// and 7. A lone "+" is dropped.
TEST(VersionIsNewer, ParsingDropsEveryPieceThatIsNotANumber) {
    struct Case {
        const char* text;
        std::vector<std::uint32_t> numbers;
        bool pre_release;
    };
    const Case cases[] = {
        {"0.6.2", {0, 6, 2}, false},
        {"1..2", {1, 2}, false},
        {"v0.7.0", {7, 0}, false},
        {"0.6.2-beta.1", {0, 6, 2}, true},
        {"1-2-3", {1}, true},
        {"-1", {}, true},
        {"", {}, false},
        {"+3. 5.6 .7", {3, 7}, false},
        {"+3.-4", {3}, true},
        {"4294967295.4294967296", {4294967295u}, false},
        {"+.+1", {1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedVersion parsed = parse_version(c.text);
        EXPECT_EQ(parsed.numbers, c.numbers);
        EXPECT_EQ(parsed.pre_release, c.pre_release);
    }
}

}  // namespace
}  // namespace nimbrel::desktop::commands::settings
