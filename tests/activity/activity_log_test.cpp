// The activity log: a ring of the last 200 events stamped by the node's
// clock, writers that never wait, and the names the page shows.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

#include "nimbrel/activity/activity_log.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"

namespace nimbrel::activity {
namespace {

TEST(ActivityLog, KeepsTheLatest200EventsStampedByTheClock) {
    boost::asio::io_context io;
    auto clock = std::make_shared<runtime::VirtualClock>(io);
    ActivityLog log(clock);
    types::NodeId peer{};
    peer[0] = 7;
    for (int i = 0; i < 205; ++i) {
        log.log(ActivityLevel::Info, ActivityCategory::Growth, std::to_string(i), i == 204 ? std::optional(peer) : std::nullopt);
        clock->advance(std::chrono::milliseconds(1));
    }
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 200u);
    EXPECT_EQ(entries.front().message, "5");
    EXPECT_EQ(entries.front().timestamp_ms, runtime::VirtualClock::kDefaultStartMs + 5);
    EXPECT_EQ(entries.back().message, "204");
    EXPECT_EQ(entries.back().peer, peer);
    EXPECT_FALSE(entries.front().peer.has_value());
}

TEST(ActivityLog, TryLogDropsTheEventWhileAReaderHoldsTheLog) {
    ActivityLog log;
    {
        auto held = log.hold();
        bool written = true;
        // Another thread, as a writer would be, while this one holds the lock.
        std::thread writer([&] { written = log.try_log(ActivityLevel::Warn, ActivityCategory::Relay, "lost"); });
        writer.join();
        EXPECT_FALSE(written);
    }
    EXPECT_EQ(log.size(), 0u);
    EXPECT_TRUE(log.try_log(ActivityLevel::Warn, ActivityCategory::Relay, "kept"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.entries()[0].level, ActivityLevel::Warn);
    EXPECT_EQ(log.entries()[0].category, ActivityCategory::Relay);
}

TEST(ActivityLog, RecentCopiesTheLastEventsOldestFirstAndRemovesNothing) {
    ActivityLog log;
    for (int i = 0; i < 201; ++i) log.log(ActivityLevel::Info, ActivityCategory::Rebalance, std::to_string(i));
    auto messages = [](const std::vector<ActivityEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.message);
        return out;
    };
    EXPECT_TRUE(log.recent(0).empty());
    EXPECT_EQ(messages(log.recent(5)), (std::vector<std::string>{"196", "197", "198", "199", "200"}));
    const auto all = log.recent(200);
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front().message, "1");
    EXPECT_EQ(log.recent(1000), all);
    EXPECT_EQ(log.recent(200), all);
    EXPECT_EQ(log.size(), 200u);

    ActivityLog few;
    few.log(ActivityLevel::Warn, ActivityCategory::Anchor, "a");
    few.log(ActivityLevel::Error, ActivityCategory::Relay, "b");
    EXPECT_EQ(messages(few.recent(200)), (std::vector<std::string>{"a", "b"}));
}

TEST(ActivityLog, NamesAndTheirPageForms) {
    struct Case {
        std::string_view text;
        std::string page;
        std::string_view got;
        std::string got_page;
    };
    Case cases[] = {
        {"Info", "info", to_text(ActivityLevel::Info), to_page_text(ActivityLevel::Info)},
        {"Warn", "warn", to_text(ActivityLevel::Warn), to_page_text(ActivityLevel::Warn)},
        {"Error", "error", to_text(ActivityLevel::Error), to_page_text(ActivityLevel::Error)},
        {"Growth", "growth", to_text(ActivityCategory::Growth), to_page_text(ActivityCategory::Growth)},
        {"Rebalance", "rebalance", to_text(ActivityCategory::Rebalance), to_page_text(ActivityCategory::Rebalance)},
        {"Recovery", "recovery", to_text(ActivityCategory::Recovery), to_page_text(ActivityCategory::Recovery)},
        {"Anchor", "anchor", to_text(ActivityCategory::Anchor), to_page_text(ActivityCategory::Anchor)},
        {"Connection", "connection", to_text(ActivityCategory::Connection), to_page_text(ActivityCategory::Connection)},
        {"Relay", "relay", to_text(ActivityCategory::Relay), to_page_text(ActivityCategory::Relay)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.text);
        EXPECT_EQ(c.got_page, c.page);
    }
    EXPECT_EQ(static_cast<int>(ActivityLevel::Error), 2);
    EXPECT_EQ(static_cast<int>(ActivityCategory::Connection), 4);
}

}  // namespace
}  // namespace nimbrel::activity
