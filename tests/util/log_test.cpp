// The log filter: SPDLOG_LEVEL texts, per-target levels for existing and
// future loggers, and the default when the text does not parse.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "nimbrel/util/log.hpp"

using nimbrel::util::init_logging;
using nimbrel::util::logger;
using nimbrel::util::set_log_filter;
using Level = spdlog::level::level_enum;

namespace {

// The filter applies to all loggers in the process, so each test restores the default; otherwise
// its levels would carry over into the next test.
class LogFilter : public ::testing::Test {
protected:
    void TearDown() override { set_log_filter(nimbrel::util::kDefaultLogFilter); }
};

TEST_F(LogFilter, DefaultIsInfoWithTransportAndDiscoveryAtWarn) {
    ASSERT_TRUE(set_log_filter(nimbrel::util::kDefaultLogFilter));
    EXPECT_EQ(logger("node")->level(), Level::info);
    EXPECT_EQ(logger("transport")->level(), Level::warn);
    EXPECT_EQ(logger("discovery")->level(), Level::warn);
}

// Two loggers are fetched before the filter changes and must show the new levels through the
// pointers already held. The other two are first named here afterwards and take their level from
// the stored rules.
TEST_F(LogFilter, AppliesToExistingAndFutureLoggers) {
    auto existing = logger("storage");
    auto transport = logger("transport");
    ASSERT_TRUE(set_log_filter("warn,storage=debug,fresh_module=trace"));
    EXPECT_EQ(existing->level(), Level::debug);
    EXPECT_EQ(transport->level(), Level::warn);  // the filter replaces the default
    EXPECT_EQ(logger("fresh_module")->level(), Level::trace);
    EXPECT_EQ(logger("another_module")->level(), Level::warn);
    EXPECT_FALSE(logger("another_module")->should_log(Level::info));
}

// Names, levels and spacing are read loosely, and later rules override earlier ones for the same
// target. A rule for transport covers transport::endpoint but not transporter, which merely begins
// with the same letters.
TEST_F(LogFilter, ParsesTheConventionalForms) {
    struct Case {
        const char* text;
        const char* target;
        Level expected;
    } cases[] = {
        {"info", "node", Level::info},
        {"debug", "transport", Level::debug},
        {"info,transport=debug", "transport", Level::debug},
        {"info,transport=debug", "node", Level::info},
        {"transport=debug", "node", Level::info},  // no global level: info
        {" INFO , transport = Warning ", "transport", Level::warn},
        {"err,transport=off", "transport", Level::off},
        {"error,node=critical", "node", Level::critical},
        {"info,", "node", Level::info},
        {"debug,info", "node", Level::info},  // the last global level counts
        {"info,node=debug,node=error", "node", Level::err},
        // A target covers its sub-targets; the most specific rule wins.
        {"info,transport=debug", "transport::endpoint", Level::debug},
        {"info,transport=debug,transport.quic=error", "transport.quic", Level::err},
        {"info,transport=debug", "transporter", Level::info},
    };
    // The rows run in turn on the same loggers, so each filter must replace the one before it
    // completely.
    for (const auto& c : cases) {
        EXPECT_TRUE(set_log_filter(c.text)) << c.text;
        EXPECT_EQ(logger(c.target)->level(), c.expected) << c.text << " for " << c.target;
    }
}

// One bad part rejects the whole text. With "info,transport=loud" the transport logger ends at
// warn, from the default, and not at the info that the first part would have given.
TEST_F(LogFilter, UnparsableTextFallsBackToTheDefault) {
    auto node = logger("node");
    auto transport = logger("transport");
    for (const char* bad : {"", " , ", "verbose", "info,transport=loud", "=debug", "transport=", "a b=info",
                            "info;transport=debug"}) {
        // Starting from trace shows that info and warn come from the fallback and are not levels
        // left over from the previous round.
        ASSERT_TRUE(set_log_filter("trace"));
        EXPECT_FALSE(set_log_filter(bad)) << bad;
        EXPECT_EQ(node->level(), Level::info) << bad;
        EXPECT_EQ(transport->level(), Level::warn) << bad;
    }
}

TEST_F(LogFilter, InitReadsSpdlogLevelFromTheEnvironment) {
    setenv("SPDLOG_LEVEL", "error,discovery=debug", 1);
    init_logging();
    EXPECT_EQ(logger("node")->level(), Level::err);
    EXPECT_EQ(logger("discovery")->level(), Level::debug);

    // The levels are the only sign of the fallback checked here: discovery drops its debug rule
    // and returns to warn.
    setenv("SPDLOG_LEVEL", "nonsense", 1);
    init_logging();
    EXPECT_EQ(logger("node")->level(), Level::info);
    EXPECT_EQ(logger("discovery")->level(), Level::warn);

    unsetenv("SPDLOG_LEVEL");
    // Trace makes the last step count: with the variable unset, init_logging must put the default
    // in place and not keep the current filter.
    set_log_filter("trace");
    init_logging();
    EXPECT_EQ(logger("discovery")->level(), Level::warn);
}

}  // namespace
