/*
 * Drives a PortMapper against a scripted gateway and checks its results, the recorded gateway
 * calls and the log lines. ScriptedClient hands out ScriptedSession objects that share one Script,
 * so a test sets the outcomes first and reads the calls back afterwards. The Mapper fixture does
 * all its work on the test thread: coroutines are spawned on an io_context and a virtual clock is
 * moved by hand. The final test uses a two-thread pool and the system clock instead, to hold an
 * add open while a removal starts.
 */
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/upnp/mapping.hpp"
#include "nimbrel/upnp/miniupnpc_client.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::upnp {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// A gateway that answers from a script: each search and each action takes the
// next outcome of its kind ("ok" or an error text); an empty script means ok.
struct Script {
    // Guards calls and the outcome queues, which pool threads touch when the mapper has a real
    // pool. external_ip and during_add are read without it, so set them only while no gateway call
    // is running.
    std::mutex mutex;
    std::deque<std::string> searches, adds, any_adds, deletes;
    std::string external_ip = "203.0.113.15";
    // Differs from the 5000 the tests ask for, so the external port in a result shows which kind
    // of add was granted.
    std::uint16_t granted = 41234;
    std::vector<std::string> calls;  // "add UDP 5000->5000 nimbrel", "delete UDP 5000", ...
    std::function<void()> during_add;  // runs inside an add, outside the script's lock

    // Uses up one outcome; the caller must hold the mutex. The pop comes before the throw, so a
    // failure is spent too: {"down", "ok"} fails once, succeeds once, and later calls succeed
    // because the queue is empty.
    void next(std::deque<std::string>& queue) {
        if (queue.empty()) return;
        auto outcome = queue.front();
        queue.pop_front();
        if (outcome != "ok") throw Error(outcome);
    }
};

class ScriptedSession final : public IgdSession {
public:
    explicit ScriptedSession(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    std::string external_ip() override { return s_->external_ip; }
    void add_port(Protocol p, std::uint16_t ext, std::uint16_t in, std::uint32_t lease,
                  const std::string& desc) override {
        // Runs before the lock because the hook may block, and holding the mutex meanwhile would
        // stop other gateway calls and any test that reads calls. The add is therefore recorded
        // only after the hook returns.
        if (s_->during_add) s_->during_add();
        std::lock_guard lock(s_->mutex);
        // Recorded before the outcome is taken, so a refused add still appears in calls. The lease
        // comes last, as in "add UDP 5000->5000 nimbrel 1800".
        s_->calls.push_back(std::string("add ") + (p == Protocol::Udp ? "UDP " : "TCP ") + std::to_string(ext) +
                            "->" + std::to_string(in) + " " + desc + " " + std::to_string(lease));
        s_->next(s_->adds);
    }
    std::uint16_t add_any_port(Protocol, std::uint16_t in, std::uint32_t, const std::string& desc) override {
        std::lock_guard lock(s_->mutex);
        s_->calls.push_back("any UDP ->" + std::to_string(in) + " " + desc);
        // A scripted refusal throws here, so the granted port is returned only on success.
        s_->next(s_->any_adds);
        return s_->granted;
    }
    void delete_port(Protocol, std::uint16_t ext) override {
        std::lock_guard lock(s_->mutex);
        s_->calls.push_back("delete UDP " + std::to_string(ext));
        s_->next(s_->deletes);
    }

private:
    // Shared with the client and the test, so calls made through separate sessions end up in one
    // ordered list.
    std::shared_ptr<Script> s_;
};

class ScriptedClient final : public IgdClient {
public:
    explicit ScriptedClient(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    std::unique_ptr<IgdSession> search() override {
        std::lock_guard lock(s_->mutex);
        s_->calls.push_back("search");
        // A failed search throws before a session exists, leaving a lone "search" in calls with no
        // add or delete after it.
        s_->next(s_->searches);
        return std::make_unique<ScriptedSession>(s_);
    }

private:
    std::shared_ptr<Script> s_;
};

class Mapper : public ::testing::Test {
protected:
    boost::asio::io_context io;
    // Members are initialised in declaration order: the clock needs io, and the mapper further
    // down needs both the script and the clock. Keep them in this order.
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(io);
    std::shared_ptr<Script> script = std::make_shared<Script>();
    // No threads: gateway calls run at once, so the virtual clock drives everything.
    std::shared_ptr<PortMapper> mapper = std::make_shared<PortMapper>(
        std::make_shared<ScriptedClient>(script), std::make_shared<BlockingPool>(0), clock);
    // Holds the last 64 messages and drops older ones, so a test that counts lines has to log
    // fewer than that.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);

    // The loggers are looked up by name and outlive the fixture, so a sink added here must come
    // off in TearDown, or later tests would write to it as well. The debug level lets low-priority
    // lines reach the sink.
    void SetUp() override {
        for (auto target : {"upnp", "node"}) {
            auto logger = util::logger(target);
            logger->sinks().push_back(sink);
            logger->set_level(spdlog::level::debug);
        }
    }
    void TearDown() override {
        for (auto target : {"upnp", "node"}) {
            auto& sinks = util::logger(target)->sinks();
            // Compares shared pointers, so other sinks on the logger stay in place.
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        }
    }

    // Spawns the operation, lets all ready work finish and hands back the value. Time does not
    // move here, so an operation that has to wait for the clock leaves result empty and fails the
    // expectation.
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        std::optional<T> result;
        boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
            // On failure v is only a default value, so the error is checked first. Asio lets an
            // exception from a handler out of the call that runs the io_context, so it reaches the
            // test instead of being lost.
            if (e) std::rethrow_exception(e);
            result = std::move(v);
        });
        clock->run_until_idle();
        EXPECT_TRUE(result.has_value());
        return *result;
    }
    // A void operation has no value to keep, so a flag shows that it ran to its end.
    void run(boost::asio::awaitable<void> op) {
        bool done = false;
        boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            done = true;
        });
        clock->run_until_idle();
        EXPECT_TRUE(done);
    }
    std::vector<std::string> logs() {
        std::vector<std::string> out;
        for (auto& m : sink->last_formatted()) {
            // "[time] [target] [level] message\n"
            auto at = m.find("] ", m.find("] ", m.find("] ") + 2) + 2) + 2;
            // Each of the three nested searches starts two characters after the last "] ". In "[t]
            // [upnp] [info] hi\n" the hits are at 2, 9 and 16, so at is 18 and the text is "hi"
            // once the line end is trimmed.
            auto text = m.substr(at);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            out.push_back(text);
        }
        return out;
    }
    // Matches any part of a line, so a negative check also rules out longer messages that contain
    // the text.
    bool logged(const std::string& text) {
        for (auto& l : logs())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// A refused fixed port leads to a request for any port; if that is refused too, or no gateway is
// found, there is no mapping, and the log gives the last error.
TEST_F(Mapper, UdpMappingFixedPortThenAnyPort) {
    struct Case {
        const char* name;
        std::deque<std::string> searches, adds, any_adds;
        // Empty when the case expects no mapping at all.
        std::optional<std::uint16_t> external_port;
        const char* log;
    };
    const Case cases[] = {
        {"fixed port granted", {}, {"ok"}, {}, 5000, "UPnP: mapped 203.0.113.15:5000 → :5000"},
        {"fixed refused, any port granted", {}, {"ConflictInMappingEntry (718)"}, {"ok"}, 41234,
         "UPnP: mapped 203.0.113.15:41234 → :5000"},
        {"both refused", {}, {"refused"}, {"no free port"}, std::nullopt, "UPnP: port mapping failed: no free port"},
        {"no gateway", {"no IGD"}, {}, {}, std::nullopt,
         "UPnP gateway discovery failed (expected behind non-UPnP router): no IGD"},
    };
    for (const auto& c : cases) {
        // Assignment replaces the whole queue, so outcomes an earlier case left unused cannot
        // reach this one.
        script->searches = c.searches;
        script->adds = c.adds;
        script->any_adds = c.any_adds;
        // A fresh sink for each case, so a line logged by an earlier case cannot satisfy a later
        // check.
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        TearDown();
        SetUp();
        auto got = run(mapper->try_upnp_mapping(5000));
        if (c.external_port) {
            ASSERT_TRUE(got.has_value()) << c.name;
            // Internal port 5000 and lease 1800 are the same whichever add succeeded; only the
            // external port differs, 5000 for the fixed one and 41234 for any port.
            EXPECT_EQ(*got, (UpnpMapping{udp::endpoint(make_address("203.0.113.15"), *c.external_port), 1800, 5000}))
                << c.name;
        } else {
            EXPECT_FALSE(got.has_value()) << c.name;
        }
        EXPECT_TRUE(logged(c.log)) << c.name;
    }
}

// The gateway's address text is parsed, not passed through: a text that is no address costs the
// mapping, while IPv6 is accepted like IPv4. The second attempt also shows that one failure does
// not close the mapper.
TEST_F(Mapper, ExternalIpThatIsNoAddressGivesNoMapping) {
    script->external_ip = "not-an-ip";
    EXPECT_FALSE(run(mapper->try_upnp_mapping(5000)).has_value());
    EXPECT_TRUE(logged("UPnP: could not get external IP: not an IP address: not-an-ip"));
    script->external_ip = "2001:db8::15";
    auto v6 = run(mapper->try_upnp_mapping(5000));
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->external_addr, udp::endpoint(make_address("2001:db8::15"), 5000));
}

// 2001:db8:1::abcd comes back from the client library as 2001:db8:1::abc:
// a text of the copied length that may be IPv6 is refused.
TEST(MiniupnpcExternalIp, ATextThatMayBeCutShortIsRefused) {
    struct Case {
        const char* text;
        bool refused;
    };
    const Case cases[] = {
        {"2001:db8:1::abc", true},  {"2001:db8:1::abcd", true}, {"2001:db8::15", false},
        {"203.113.112.111", false}, {"192.0.2.1", false},       {"::ffff:1.2.3.4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(may_be_cut_short(c.text), c.refused) << c.text;
}

TEST_F(Mapper, TcpMappingUsesTheUdpExternalPort) {
    EXPECT_TRUE(run(mapper->try_upnp_tcp_mapping(5000, 41234)));
    EXPECT_EQ(script->calls.back(), "add TCP 41234->5000 nimbrel-http 1800");
    // any_adds is empty, so a request for any port would succeed; the false result shows that a
    // refused TCP add is not rescued by one.
    script->adds = {"refused"};
    EXPECT_FALSE(run(mapper->try_upnp_tcp_mapping(5000, 41234)));
    EXPECT_TRUE(logged("UPnP: TCP port mapping failed (non-fatal): refused"));
}

// Over the six renewals the failure count goes 1, 2, 0, 1, 2, 3. That is why "(2/3)" is logged
// twice, while the loss is reported once.
TEST_F(Mapper, ThreeRenewalFailuresInARowLoseTheLeaseOnce) {
    // Starts true, so the false checked at the end can only come from the renewals giving up.
    auto anchor = std::make_shared<std::atomic<bool>>(true);
    std::vector<ActivityEntry> entries;
    // fail, fail, ok (counter back to 0), then three failures.
    script->adds = {"down", "down", "ok", "down", "down", "down"};
    bool ended = false;
    boost::asio::co_spawn(
        io, mapper->run_udp_renewals(anchor, [&](const ActivityEntry& e) { entries.push_back(e); }, 900, 5000, 41234),
        [&](std::exception_ptr) { ended = true; });
    clock->run_until_idle();
    EXPECT_EQ(script->calls.size(), 2u);  // the first renewal is at once
    // Five intervals after the immediate renewal make six attempts, which use up the six scripted
    // outcomes.
    for (int tick = 1; tick < 6; ++tick) clock->advance(900s);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(anchor->load());
    // Five attempts failed but there is one entry: single failures go to the log and only the lost
    // lease reaches the callback.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "UPnP lease lost after 3 renewal failures, auto-anchor disabled");
    EXPECT_EQ(entries[0].level, ActivityEntry::Level::Warn);
    EXPECT_EQ(entries[0].category, ActivityEntry::Category::Connection);
    EXPECT_EQ(script->calls.size(), 12u);  // six searches and six adds
    EXPECT_EQ(script->calls[1], "add UDP 41234->5000 nimbrel 1800");
    // Four more intervals, enough for four renewals if the loop were still alive.
    clock->advance(3600s);
    EXPECT_EQ(script->calls.size(), 12u);  // no renewal after the end
    auto l = logs();
    EXPECT_EQ(std::count(l.begin(), l.end(), "UPnP: renewal failed (2/3)"), 2);
    EXPECT_EQ(std::count(l.begin(), l.end(), "UPnP: lease renewed (port 41234)"), 1);
    EXPECT_EQ(std::count(l.begin(), l.end(), "UPnP: 3 consecutive renewal failures, auto-anchor disabled"), 1);
}

TEST_F(Mapper, TcpRenewalsKeepGoingAfterFailures) {
    // Four failures in a row, one more than ends the UDP renewals, to show that the TCP loop has
    // no such limit.
    script->searches = {"gone", "gone", "gone", "gone"};
    boost::asio::co_spawn(io, mapper->run_tcp_renewals(900, 5000, 41234), boost::asio::detached);
    clock->run_until_idle();
    for (int tick = 0; tick < 5; ++tick) clock->advance(900s);
    // Six ticks: four failed searches, then twice a search and an add that worked.
    EXPECT_EQ(script->calls.size(), 8u);
    EXPECT_EQ(script->calls.back(), "add TCP 41234->5000 nimbrel-http 1800");
    auto l = logs();
    EXPECT_EQ(std::count(l.begin(), l.end(), "UPnP: TCP lease renewal failed"), 4);
    // Closing has to end a loop that is asleep between ticks: the next interval passes and the
    // count stays at 8.
    mapper->close();
    clock->advance(900s);
    EXPECT_EQ(script->calls.size(), 8u);
}

// The gateway refuses the delete, yet the mapper is closed all the same: renewal loops and direct
// calls made afterwards end without a gateway call.
TEST_F(Mapper, RemovalSaysWhatTheGatewayDidAndEndsEveryRenewal) {
    script->deletes = {"NoSuchEntryInArray (714)"};
    run(mapper->remove_upnp_mapping(41234));
    EXPECT_TRUE(logged(
        "UPnP: the gateway did not remove the port mapping for external port 41234: NoSuchEntryInArray (714)"));
    EXPECT_FALSE(logged("UPnP: removed port mapping"));

    // Taken after the removal, whose own search and delete are already in the list.
    auto calls = script->calls.size();
    auto anchor = std::make_shared<std::atomic<bool>>(true);
    // An empty callback is enough, because a closed mapper reports no lost lease.
    boost::asio::co_spawn(io, mapper->run_udp_renewals(anchor, {}, 900, 5000, 41234), boost::asio::detached);
    boost::asio::co_spawn(io, mapper->run_tcp_renewals(900, 5000, 41234), boost::asio::detached);
    clock->run_until_idle();
    clock->advance(900s);
    EXPECT_FALSE(run(mapper->renew_upnp_mapping(5000, 41234)));
    EXPECT_FALSE(run(mapper->try_upnp_mapping(5000)).has_value());
    EXPECT_EQ(script->calls.size(), calls);  // nothing mapped again after the removal
    EXPECT_TRUE(anchor->load());             // a closed mapper is no lost lease
}

TEST_F(Mapper, RemovalWhenTheGatewayIsGoneLogsNothing) {
    script->searches = {"no IGD"};
    run(mapper->remove_upnp_mapping(41234));
    // This text is part of both the success and the refusal message, so one check rules out both.
    EXPECT_FALSE(logged("port mapping for external port"));
    EXPECT_EQ(script->calls, std::vector<std::string>{"search"});
}

TEST_F(Mapper, SuccessfulRemovalLogsRemoved) {
    run(mapper->remove_upnp_mapping(41234));
    EXPECT_TRUE(logged("UPnP: removed port mapping for external port 41234"));
    EXPECT_EQ(script->calls.back(), "delete UDP 41234");
}

// A renewal still running on the pool when the removal starts: its add lands
// first, the delete after it, and nothing maps the port again.
TEST(MapperOnThreads, RemovalWaitsForAnAddUnderWayAndNothingAddsAfterIt) {
    boost::asio::io_context io;
    // Two threads are needed: one is held by the blocked add while the other runs the removal's
    // search. With a single thread the second call would never be recorded and the waiting loop
    // below would not end.
    auto pool = std::make_shared<BlockingPool>(2);
    auto script = std::make_shared<Script>();
    auto mapper = std::make_shared<PortMapper>(std::make_shared<ScriptedClient>(script), pool,
                                               runtime::system_clock());
    std::promise<void> add_started, release_add;
    // std::function needs a copyable target, which a plain future would prevent; copies of a
    // shared future all wait for the same release.
    auto released = release_add.get_future().share();
    std::atomic<bool> first{true};
    script->during_add = [&, released] {
        // Only the first add stops at the gate. A later one must pass through, since setting the
        // promise a second time would throw.
        if (!first.exchange(false)) return;
        add_started.set_value();
        released.wait();
    };
    // Keeps io.run() from returning when nothing is queued on the io_context, as happens between
    // the operations spawned below.
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    auto renewed = boost::asio::co_spawn(io, mapper->renew_upnp_mapping(5000, 5000), boost::asio::use_future);
    // Once this returns the add is under way, so the removal is certain to start second.
    add_started.get_future().wait();
    auto removed = boost::asio::co_spawn(io, mapper->remove_upnp_mapping(5000), boost::asio::use_future);
    // The removal's search is done and its delete waits at the gate; the add is still blocked.
    for (;;) {
        {
            std::lock_guard lock(script->mutex);
            // The two entries are the searches of the renewal and the removal; the blocked add is
            // not recorded until its hook returns.
            if (script->calls.size() >= 2) break;
        }
        std::this_thread::yield();
    }
    release_add.set_value();
    EXPECT_TRUE(renewed.get());
    removed.get();
    auto again = boost::asio::co_spawn(io, mapper->renew_upnp_mapping(5000, 5000), boost::asio::use_future);
    EXPECT_FALSE(again.get());
    // The guard has to go before the join, or run() would not return and the join would hang.
    guard.reset();
    runner.join();
    pool.reset();
    // The add stands before the delete although the removal began while it was blocked, and no
    // third search follows, so the last renewal never reached the gateway.
    EXPECT_EQ(script->calls, (std::vector<std::string>{"search", "search", "add UDP 5000->5000 nimbrel 1800",
                                                       "delete UDP 5000"}));
}

}  // namespace
}  // namespace nimbrel::upnp
