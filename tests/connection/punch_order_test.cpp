// Which dial of a parallel punch attempt wins: the dials run at the same
// time, but their outcomes are taken in candidate order, so an earlier
// address that connects within its limit wins over a later one that
// connected first. The connections that lose are closed, and a dial still
// running when the punch returns is left to finish, not cancelled. The dials
// are scripted on the virtual clock and hand out real loopback connections,
// so that a discarded one can be seen to close at the other end.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "transport/support.hpp"
#include "nimbrel/connection/hole_punch.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {
namespace {

using namespace transport::test;
using transport::Connection;

// One address's dial: it connects after `after`, handing out `connection`,
// or (without one) fails when its limit has passed.
struct ScriptedDial {
    std::chrono::milliseconds after{0};
    std::optional<Connection> connection;
    bool started = false;
    std::optional<std::chrono::nanoseconds> ended_at;
};

class ScriptedPunchDialer final : public PunchDialer {
public:
    explicit ScriptedPunchDialer(runtime::VirtualClock& clock) : clock_(clock), start_(clock.now()) {}

    std::map<PunchAddress, ScriptedDial> script;

    std::vector<PunchAddress> bound_sockets() const override {
        return {PunchAddress(asio::ip::make_address("0.0.0.0"), 4000)};
    }
    runtime::Clock& clock() override { return clock_; }
    asio::awaitable<std::optional<Connection>> dial(transport::NodeId, PunchAddress address,
                                                    std::chrono::milliseconds limit) override {
        auto& dial = script.at(address);
        dial.started = true;
        auto wait = dial.connection ? std::min(dial.after, limit) : limit;
        auto sleeping = clock_.sleep(wait);
        co_await std::move(sleeping);
        dial.ended_at = clock_.now() - start_;
        if (wait < dial.after) co_return std::nullopt;
        auto connection = std::move(dial.connection);
        dial.connection.reset();
        co_return connection;
    }

private:
    runtime::VirtualClock& clock_;
    runtime::Clock::Instant start_;
};

PunchAddress at(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

ScriptedDial connects_after(std::chrono::milliseconds after, Connection connection) {
    ScriptedDial dial;
    dial.after = after;
    dial.connection = std::move(connection);
    return dial;
}

// Waits, in real time, for the far end of a connection to see it closed.
bool closes_within(const Connection& far_end, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (far_end.close_info_now()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class PunchOrder : public ::testing::Test {
protected:
    Pool pool;
    transport::Endpoint a = transport::Endpoint::bind(pool.io.get_executor(), loopback_config());
    transport::Endpoint b = transport::Endpoint::bind(pool.io.get_executor(), loopback_config());
    asio::io_context io;
    runtime::VirtualClock clock{io};
    std::shared_ptr<ScriptedPunchDialer> dialer = std::make_shared<ScriptedPunchDialer>(clock);
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);

    const PunchAddress first = at("198.51.100.7", 700);
    const PunchAddress second = at("198.51.100.8", 700);

    void SetUp() override {
        auto logger = util::logger("connection");
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::debug);
    }
    void TearDown() override {
        auto logger = util::logger("connection");
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        util::set_log_filter(util::kDefaultLogFilter);
        dialer->script.clear();
        result.reset();
        pool.run([this]() -> asio::awaitable<void> {
            co_await a.close();
            co_await b.close();
        }());
    }

    // A real connection from a to b; the far end stays with the test, the
    // near end is handed to the script (the test keeps no copy of it).
    Connection connect(Connection& far_end) {
        return pool.run([&]() -> asio::awaitable<Connection> {
            auto [near, far] = co_await (a.connect(addr_of(b)) && accept_one(b));
            far_end = far;
            co_return near;
        }());
    }

    void start() {
        asio::co_spawn(io, hole_punch_parallel(dialer, b.node_id(), {"198.51.100.7:700", "198.51.100.8:700"}),
                       [this](std::exception_ptr e, std::optional<Connection> c) {
                           if (e) std::rethrow_exception(e);
                           result = std::move(c);
                           returned_at = clock.now() - begun;
                           done = true;
                       });
        clock.run_until_idle();
    }

    std::vector<std::string> lines_with(std::string_view text) const {
        std::vector<std::string> out;
        for (const auto& line : sink->last_formatted()) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    runtime::Clock::Instant begun = clock.now();
    bool done = false;
    std::optional<Connection> result;
    std::chrono::nanoseconds returned_at{0};
};

// Address 1 never answers; address 2 connects after 0.1 s. Its connection
// is taken only once address 1's dial has run into its 2 s limit.
TEST_F(PunchOrder, LaterAddressIsTakenOnceTheEarlierDialHasEnded) {
    Connection far;
    dialer->script[first] = ScriptedDial{};
    dialer->script[second] = connects_after(100ms, connect(far));
    start();
    clock.advance(1900ms);
    EXPECT_FALSE(done) << "the second address was taken before the first one's dial had ended";
    clock.advance(200ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(returned_at, 2s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->remote_node_id(), b.node_id());
    EXPECT_EQ(dialer->script[second].ended_at, 100ms);
    auto succeeded = lines_with("Hole punch succeeded");
    ASSERT_EQ(succeeded.size(), 1u);
    EXPECT_NE(succeeded[0].find("attempt=1"), std::string::npos) << succeeded[0];
    EXPECT_NE(succeeded[0].find("peer=" + transport::node_id_hex(b.node_id())), std::string::npos) << succeeded[0];
    EXPECT_TRUE(lines_with("retrying").empty());
    EXPECT_FALSE(far.close_info_now()) << "the returned connection was closed";
}

// Both connect, the later address first: the punch waits for address 1 and
// returns its connection; address 2's, ready long before, is closed.
TEST_F(PunchOrder, EarlierAddressWinsOverOneThatConnectedFirst) {
    Connection far_first, far_second;
    dialer->script[first] = connects_after(1500ms, connect(far_first));
    dialer->script[second] = connects_after(100ms, connect(far_second));
    start();
    clock.advance(1s);
    EXPECT_FALSE(done) << "the second address's early connection was taken";
    clock.advance(1s);
    ASSERT_TRUE(done);
    EXPECT_EQ(returned_at, 1500ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(lines_with("Hole punch succeeded").size(), 1u);
    EXPECT_EQ(lines_with("attempt=1").size(), 1u);
    EXPECT_TRUE(closes_within(far_second, 10s)) << "the losing connection was left open";
    EXPECT_FALSE(far_first.close_info_now()) << "the winning connection was closed";
    // The winner is address 1's: closing it is seen at address 1's far end.
    result->close(0, "done");
    EXPECT_TRUE(closes_within(far_first, 10s));
}

// Address 1 connects first: it is returned at once, while address 2's dial
// is left running (not cancelled) to its end; the connection it then makes
// is closed, since nobody takes it.
TEST_F(PunchOrder, DialsStillRunningAfterTheWinAreLeftToEndAndTheirConnectionsClosed) {
    Connection far_first, far_second;
    dialer->script[first] = connects_after(100ms, connect(far_first));
    dialer->script[second] = connects_after(1500ms, connect(far_second));
    start();
    clock.advance(100ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(returned_at, 100ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(dialer->script[second].started);
    EXPECT_FALSE(dialer->script[second].ended_at);
    clock.advance(2s);
    EXPECT_EQ(dialer->script[second].ended_at, 1500ms) << "the running dial was cancelled instead of left to end";
    EXPECT_TRUE(closes_within(far_second, 10s)) << "the late connection was left open";
    EXPECT_FALSE(far_first.close_info_now());
}

}  // namespace
}  // namespace nimbrel::connection
