// Reachability marks on the virtual clock: the refresh by a second failure,
// a mark stored ahead of the clock, the events, and the handle's commands.
#include <spdlog/sinks/ringbuffer_sink.h>

#include "fake_services.hpp"
#include "fixture.hpp"
#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection::test {
namespace {

// Checks how long a failed direct attempt keeps a peer likely unreachable, on a manager called
// directly and through the handle of a running actor. A mark is a time in the manager's
// unreachable map, compared with the virtual clock over a 30-minute window. SetUp adds a ring
// buffer to the shared "connection" logger so that tests can count its lines, and TearDown must
// take it out again because the logger outlives the test.
class MarksTest : public ConnectionTest {
protected:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    void SetUp() override {
        auto logger = util::logger("connection");
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::debug);
    }
    void TearDown() override {
        auto& sinks = util::logger("connection")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }
    std::size_t logged(std::string_view text) {
        std::size_t n = 0;
        // Adds one for each line that contains the text, however often it occurs there; the buffer
        // holds just the last 64 lines.
        for (const auto& line : sink->last_formatted()) n += line.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(MarksTest, ASecondFailureRefreshesTheWindowAndAStaleMarkStillLogsItsRemoval) {
    ConnectionManager m(config());
    const NodeId peer = id_of(1);
    m.mark_reachable(peer);  // never marked: nothing changes, nothing is written
    EXPECT_EQ(logged("Peer now marked directly reachable"), 0u);

    m.mark_unreachable(peer);
    clock->advance(std::chrono::minutes(5));
    m.mark_unreachable(peer);
    clock->advance(std::chrono::minutes(15));  // 20 minutes after the first failure
    EXPECT_TRUE(m.is_likely_unreachable(peer));
    clock->advance(std::chrono::minutes(15));  // 30 after the second
    // The second failure restarted the window at minute 5, so minute 35 is exactly its end, which
    // no longer counts as marked.
    EXPECT_FALSE(m.is_likely_unreachable(peer));
    EXPECT_EQ(logged("Peer marked unreachable (direct failed) peer=" + types::id_to_hex(peer)), 2u);
    // The expired mark was still in the map, since asking does not remove it, so there is a
    // removal to log.
    m.mark_reachable(peer);
    EXPECT_EQ(logged("Peer now marked directly reachable peer=" + types::id_to_hex(peer)), 1u);
}

TEST_F(MarksTest, AMarkAheadOfTheClockCountsUntilTheClockHasPassedItByTheWindow) {
    ConnectionManager m(config());
    const NodeId peer = id_of(2);
    // As after the wall clock was stepped back by ten minutes.
    m.unreachable[peer] = m.now_ms() + 600'000;
    // The mark lies at minute 10 and lasts until minute 40; at minute 39 it is 29 minutes old.
    clock->advance(std::chrono::minutes(39));
    EXPECT_TRUE(m.is_likely_unreachable(peer));
    clock->advance(std::chrono::minutes(1));
    EXPECT_FALSE(m.is_likely_unreachable(peer));
}

TEST_F(MarksTest, TheHandlesNotificationsAndQuestionReachTheManager) {
    auto m = make();
    ConnHandle handle = start_connection_actor(io.get_executor(), m, std::make_shared<FakeServices>(), clock);
    const NodeId peer = id_of(3);
    std::vector<bool> answers;
    auto ask = [&]() -> asio::awaitable<void> { answers.push_back(co_await handle.is_likely_unreachable(peer)); };
    run(ask());
    handle.mark_unreachable(peer);
    // The mark is sent without waiting, and the question that follows is answered after it has
    // been applied.
    run(ask());
    handle.mark_reachable(peer);
    run(ask());
    EXPECT_EQ(answers, (std::vector<bool>{false, true, false}));
    // Gives up the handle's sender so that the actor can end, and settle lets it do so.
    handle = ConnHandle(runtime::Sender<ConnCommand>{});
    settle();
}

}  // namespace
}  // namespace nimbrel::connection::test
