// The punches' timing on the virtual clock, with a dialer whose dials never
// connect: attempts and their deadline, dials that fail at once, the choice
// between parallel punch and advanced traversal, the process-wide permit, and
// the scanner's and puncher's schedules over their 300 s.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "nimbrel/connection/port_scan_punch.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using types::NatFiltering;
using types::NatMapping;
using types::NatProfile;

struct SeenDial {
    std::chrono::nanoseconds at;
    PunchAddress address;
    std::chrono::milliseconds limit;
};

// Dials that never connect: each runs into its limit, or fails at once.
class FailingDialer final : public PunchDialer {
public:
    FailingDialer(runtime::VirtualClock& clock, std::vector<PunchAddress> bound)
        : clock_(clock), bound_(std::move(bound)), start_(clock.now()) {}

    bool fail_at_once = false;
    std::vector<SeenDial> dials;

    std::vector<PunchAddress> bound_sockets() const override { return bound_; }
    runtime::Clock& clock() override { return clock_; }
    asio::awaitable<std::optional<transport::Connection>> dial(transport::NodeId, PunchAddress address,
                                                               std::chrono::milliseconds limit) override {
        dials.push_back({clock_.now() - start_, address, limit});
        // A punch that spins on failing dials would never let the clock move;
        // past this many dials the fake stops failing at once, so such a
        // fault shows as a wrong count instead of a hung test.
        if (!fail_at_once || dials.size() > 500) {
            auto sleeping = clock_.sleep(limit);
            co_await std::move(sleeping);
        }
        co_return std::nullopt;
    }

private:
    runtime::VirtualClock& clock_;
    std::vector<PunchAddress> bound_;
    runtime::Clock::Instant start_;
};

PunchAddress at(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

class PunchClock : public ::testing::Test {
protected:
    asio::io_context io;
    runtime::VirtualClock clock{io};
    std::shared_ptr<FailingDialer> dialer = std::make_shared<FailingDialer>(clock, std::vector{at("0.0.0.0", 4000)});
    transport::NodeId target = transport::SecretKey::generate().public_key();
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);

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
    }

    // Starts `op`; `done` is set once it has returned no connection.
    void start(asio::awaitable<std::optional<transport::Connection>> op) {
        asio::co_spawn(io, std::move(op), [this](std::exception_ptr e, std::optional<transport::Connection> c) {
            if (e) std::rethrow_exception(e);
            EXPECT_FALSE(c.has_value());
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
    std::vector<std::string> lines() const { return sink->last_formatted(); }

    bool done = false;
};

// Every dial runs into its 2 s limit: attempts begin every 2 s, the 16th
// would begin at 30 s, where the deadline ends the punch.
TEST_F(PunchClock, ParallelPunchMakes15AttemptsThenIsExhausted) {
    start(hole_punch_parallel(dialer, target, {"198.51.100.7:700", "198.51.100.8:701"}));
    clock.advance(29s);
    EXPECT_FALSE(done);
    clock.advance(5s);
    ASSERT_TRUE(done);
    ASSERT_EQ(dialer->dials.size(), 30u);
    for (std::size_t i = 0; i < dialer->dials.size(); ++i) {
        EXPECT_EQ(dialer->dials[i].at, std::chrono::seconds(2 * (i / 2))) << "dial " << i;
        EXPECT_EQ(dialer->dials[i].limit, 2s);
        EXPECT_EQ(dialer->dials[i].address, i % 2 == 0 ? at("198.51.100.7", 700) : at("198.51.100.8", 701));
    }
    auto retries = lines_with("Hole punch attempt failed, retrying");
    ASSERT_EQ(retries.size(), 15u);
    for (std::size_t k = 0; k < retries.size(); ++k) {
        EXPECT_NE(retries[k].find("attempt=" + std::to_string(k + 1)), std::string::npos) << retries[k];
        EXPECT_NE(retries[k].find("peer=" + transport::node_id_hex(target)), std::string::npos);
    }
    auto all = lines();
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all.back().find("Hole punch exhausted"), std::string::npos) << all.back();
    EXPECT_NE(all.back().find("attempts=15"), std::string::npos) << all.back();
}

// No route, a refusal: dials that fail at once still take the attempt's
// 2 s, so a dead network gives the same 15 attempts instead of a spin.
TEST_F(PunchClock, DialsThatFailAtOnceStillWaitOutTheAttemptPeriod) {
    dialer->fail_at_once = true;
    start(hole_punch_parallel(dialer, target, {"198.51.100.7:700"}));
    clock.advance(1s);
    EXPECT_EQ(dialer->dials.size(), 1u) << "the second attempt came before the attempt period was over";
    clock.advance(33s);
    ASSERT_TRUE(done);
    ASSERT_EQ(dialer->dials.size(), 15u);
    for (std::size_t i = 0; i < dialer->dials.size(); ++i) {
        EXPECT_EQ(dialer->dials[i].at, std::chrono::seconds(2 * i));
    }
    EXPECT_EQ(lines_with("Hole punch attempt failed, retrying").size(), 15u);
    EXPECT_EQ(lines_with("attempts=15").size(), 1u);
}

TEST_F(PunchClock, NothingToDialEndsAtOnceWithoutDialOrLog) {
    const std::vector<std::vector<std::string>> lists{{}, {"no address", "also:none"}, {"[2001:db8::1]:700"}};
    for (const auto& list : lists) {
        done = false;
        start(hole_punch_parallel(dialer, target, list));
        EXPECT_TRUE(done);
        done = false;
        start(hole_punch_single(dialer, target, list));
        EXPECT_TRUE(done);
    }
    // The identity of a point of small order is no valid key.
    transport::NodeId invalid{};
    invalid[0] = 1;
    done = false;
    start(hole_punch_parallel(dialer, invalid, {"198.51.100.7:700"}));
    EXPECT_TRUE(done);
    done = false;
    start(hole_punch_with_scanning(dialer, invalid, {"198.51.100.7:700"}, {NatMapping::Edm, NatFiltering::Unknown},
                                   {NatMapping::Edm, NatFiltering::Unknown}));
    EXPECT_TRUE(done);
    EXPECT_TRUE(dialer->dials.empty());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(scanner_semaphore().available(), 1u);
}

TEST_F(PunchClock, ParallelPunchDialsTheKeptAddressesAsIpv4) {
    start(hole_punch_parallel(dialer, target,
                              {"[2001:db8::1]:700", "198.51.100.7:700", "[::ffff:198.51.100.8]:700", "no address"}));
    clock.advance(1s);
    ASSERT_EQ(dialer->dials.size(), 2u);
    EXPECT_EQ(dialer->dials[0].address, at("198.51.100.7", 700));
    EXPECT_EQ(dialer->dials[1].address, at("198.51.100.8", 700));
    EXPECT_TRUE(dialer->dials[1].address.address().is_v4());
    clock.advance(40s);
    EXPECT_TRUE(done);
}

TEST_F(PunchClock, QuickDialTakesOnlyTheFirstKeptText) {
    start(hole_punch_single(dialer, target, {"[2001:db8::1]:700", "no address", "198.51.100.7:700"}));
    EXPECT_TRUE(done);
    EXPECT_TRUE(dialer->dials.empty());
    done = false;
    start(hole_punch_single(dialer, target, {"[::ffff:198.51.100.8]:700", "198.51.100.7:700"}));
    clock.advance(3s);
    EXPECT_TRUE(done);
    ASSERT_EQ(dialer->dials.size(), 1u);
    EXPECT_EQ(dialer->dials[0].address, at("198.51.100.8", 700));
    EXPECT_EQ(dialer->dials[0].limit, 2s);
}

// The peer chooses the candidate list: however long, one attempt dials at
// most 16, and no address that no peer can be at is ever dialled or scanned.
TEST_F(PunchClock, APeersCandidateListCannotChooseTheFanOutOrTheScannedAddress) {
    std::vector<std::string> flood;
    for (int i = 0; i < 100'000; ++i) flood.push_back(fmt::format("198.51.{}.{}:{}", (i >> 8) & 255, i & 255, 700));
    start(hole_punch_parallel(dialer, target, flood));
    clock.advance(1s);
    EXPECT_EQ(dialer->dials.size(), kMaxPunchCandidates);
    clock.advance(40s);
    ASSERT_TRUE(done);
    EXPECT_EQ(dialer->dials.size(), 15 * kMaxPunchCandidates);

    const std::vector<std::string> hostile{"127.0.0.1:53", "0.0.0.0:53", "255.255.255.255:53", "224.0.0.251:5353",
                                           "[::ffff:127.0.0.1]:53", "198.51.100.8:0", "169.254.1.1:700",
                                           "198.51.100.8:30000"};
    done = false;
    dialer->dials.clear();
    start(hole_punch_with_scanning(dialer, target, hostile, {NatMapping::Unknown, NatFiltering::Open},
                                   {NatMapping::Eim, NatFiltering::PortRestricted}));
    clock.advance(5s);
    auto started = lines_with("Advanced NAT traversal started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find("scan_ip=198.51.100.8 base_port=30000"), std::string::npos) << started[0];
    clock.advance(300s);
    ASSERT_TRUE(done);
    ASSERT_FALSE(dialer->dials.empty());
    for (const auto& d : dialer->dials) ASSERT_EQ(d.address.address(), asio::ip::make_address("198.51.100.8"));
}

// Profiles that call for no port scan leave the permit alone and run the
// parallel punch after the quick dial.
TEST_F(PunchClock, ProfilesWithoutScanRunTheParallelPunch) {
    struct Case {
        NatProfile own, target;
    };
    for (const auto& c : std::vector<Case>{{{NatMapping::Eim, NatFiltering::Open}, {NatMapping::Edm, NatFiltering::Open}},
                                           {{NatMapping::Eim, NatFiltering::PortRestricted},
                                            {NatMapping::Eim, NatFiltering::Unknown}}}) {
        done = false;
        dialer->dials.clear();
        start(hole_punch_with_scanning(dialer, target, {"198.51.100.7:700"}, c.own, c.target));
        clock.advance(1s);
        EXPECT_EQ(scanner_semaphore().available(), 1u);
        clock.advance(40s);
        ASSERT_TRUE(done);
        EXPECT_EQ(dialer->dials.size(), 16u);  // the quick dial, then 15 attempts
        EXPECT_TRUE(std::all_of(dialer->dials.begin(), dialer->dials.end(), [](auto& d) { return d.limit == 2s; }));
    }
    EXPECT_TRUE(lines_with("Advanced NAT").empty());
    EXPECT_EQ(lines_with("Hole punch exhausted").size(), 2u);
}

TEST_F(PunchClock, BusyScanPermitFallsBackToTheParallelPunch) {
    auto held = scanner_semaphore().try_acquire();
    ASSERT_TRUE(held);
    start(hole_punch_with_scanning(dialer, target, {"198.51.100.7:700"}, {NatMapping::Edm, NatFiltering::PortRestricted},
                                   {NatMapping::Eim, NatFiltering::PortRestricted}));
    clock.advance(3s);
    EXPECT_EQ(lines_with("another port scan already in progress — falling back to parallel punch").size(), 1u);
    clock.advance(40s);
    ASSERT_TRUE(done);
    EXPECT_EQ(dialer->dials.size(), 16u);
    EXPECT_TRUE(std::all_of(dialer->dials.begin(), dialer->dials.end(), [](auto& d) { return d.limit == 2s; }));
    EXPECT_TRUE(lines_with("Advanced NAT traversal started").empty());
    EXPECT_EQ(lines_with("attempts=15").size(), 1u);

    // Once the permit is free again, a call can scan.
    held.reset();
    done = false;
    dialer->dials.clear();
    start(hole_punch_with_scanning(dialer, target, {"198.51.100.7:700"}, {NatMapping::Eim, NatFiltering::PortRestricted},
                                   {NatMapping::Edm, NatFiltering::PortRestricted}));
    clock.advance(3s);
    EXPECT_EQ(lines_with("Advanced NAT traversal started").size(), 1u);
    EXPECT_EQ(scanner_semaphore().available(), 0u);
    clock.advance(300s);
    EXPECT_TRUE(done);
    EXPECT_EQ(scanner_semaphore().available(), 1u);
}

TEST_F(PunchClock, FirstKeptTextNoAddressEndsTheTraversalAndFreesThePermit) {
    start(hole_punch_with_scanning(dialer, target, {"no address", "198.51.100.7:700"},
                                   {NatMapping::Unknown, NatFiltering::Open}, {NatMapping::Eim, NatFiltering::PortRestricted}));
    EXPECT_TRUE(done);
    EXPECT_TRUE(dialer->dials.empty());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(scanner_semaphore().available(), 1u);
}

// Scanner: one short dial every 10 ms outward from the base port, a punch
// dial every 2 s, a progress line per 1000 ports, and the end at 300 s. A
// second traversal meanwhile falls back to the parallel punch.
TEST_F(PunchClock, ScannerWalksFromTheBasePortUntilItsDeadline) {
    start(hole_punch_with_scanning(dialer, target, {"[::ffff:198.51.100.8]:30000"},
                                   {NatMapping::Unknown, NatFiltering::Open}, {NatMapping::Eim, NatFiltering::PortRestricted}));
    clock.advance(2s);  // the quick dial
    auto started = lines_with("Advanced NAT traversal started");
    ASSERT_EQ(started.size(), 1u);
    for (auto field : {"our_mapping=unknown", "peer_mapping=eim", "role=scanner+puncher", "scan_ip=198.51.100.8",
                       "base_port=30000"}) {
        EXPECT_NE(started[0].find(field), std::string::npos) << field << " in " << started[0];
    }

    // The second traversal: the quick dial, then parallel punch attempts.
    auto other = std::make_shared<FailingDialer>(clock, std::vector{at("0.0.0.0", 4001)});
    bool other_done = false;
    asio::co_spawn(io,
                   hole_punch_with_scanning(other, target, {"198.51.100.9:900"}, {NatMapping::Edm, NatFiltering::Open},
                                            {NatMapping::Edm, NatFiltering::PortRestricted}),
                   [&](std::exception_ptr e, std::optional<transport::Connection>) {
                       if (e) std::rethrow_exception(e);
                       other_done = true;
                   });
    clock.advance(3s);
    EXPECT_EQ(lines_with("another port scan already in progress").size(), 1u);

    clock.advance(298s);
    ASSERT_TRUE(done);
    EXPECT_TRUE(other_done);
    // Dials to the base address after the first one are the punch dials.
    std::vector<SeenDial> scans, punches;
    ASSERT_FALSE(dialer->dials.empty());
    EXPECT_EQ(dialer->dials[0].limit, 2s);  // the quick dial
    for (std::size_t i = 1; i < dialer->dials.size(); ++i) {
        const auto& d = dialer->dials[i];
        EXPECT_EQ(d.limit, 200ms);
        EXPECT_TRUE(d.address.address().is_v4());
        (d.address == at("198.51.100.8", 30000) && !scans.empty() ? punches : scans).push_back(d);
    }
    ASSERT_EQ(scans.size(), 30000u);
    const std::vector<std::uint16_t> first{30000, 30001, 29999, 30002, 29998};
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(scans[i].address.port(), first[i]);
    // The quick dial takes its 2 s: the traversal's clock starts after it.
    EXPECT_EQ(scans[0].at, 2s);
    EXPECT_EQ(scans[1].at, 2s + 10ms);
    int farthest = 0;
    for (const auto& d : scans) farthest = std::max(farthest, std::abs(int(d.address.port()) - 30000));
    EXPECT_LE(farthest, 15000);
    EXPECT_GE(farthest, 14900);
    // Punch dials 2 s apart from 2 s after the set-up; the deadline is seen
    // on a scan tick, so the punch tick at 300 s may still dial.
    ASSERT_GE(punches.size(), 149u);
    EXPECT_LE(punches.size(), 150u);
    for (std::size_t i = 0; i < punches.size(); ++i) EXPECT_EQ(punches[i].at, 2s + std::chrono::seconds(2 * (i + 1)));

    auto progress = lines_with("Port scan progress");
    ASSERT_EQ(progress.size(), 30u);
    EXPECT_NE(progress[0].find("ports_tried=1000 current_offset=500"), std::string::npos) << progress[0];
    auto exhausted = lines_with("Advanced NAT: scan exhausted");
    ASSERT_EQ(exhausted.size(), 1u);
    EXPECT_NE(exhausted[0].find("ports_tried=30000"), std::string::npos) << exhausted[0];
    EXPECT_EQ(scanner_semaphore().available(), 1u);
}

// Puncher: dials the peer's address only, at 2, 4, ... 298 s after set-up,
// and gives up on the tick at 300 s.
TEST_F(PunchClock, PuncherDialsEveryTwoSecondsUntilItsDeadline) {
    start(hole_punch_with_scanning(dialer, target, {"198.51.100.7:700"}, {NatMapping::Eim, NatFiltering::PortRestricted},
                                   {NatMapping::Edm, NatFiltering::Open}));
    clock.advance(2s);  // the quick dial
    ASSERT_EQ(lines_with("role=puncher").size(), 1u);
    clock.advance(299s);
    EXPECT_FALSE(done);
    EXPECT_TRUE(lines_with("punch-only exhausted").empty());
    clock.advance(1s);
    ASSERT_TRUE(done);
    ASSERT_EQ(dialer->dials.size(), 1u + 149u);
    for (std::size_t i = 1; i < dialer->dials.size(); ++i) {
        EXPECT_EQ(dialer->dials[i].at, 2s + std::chrono::seconds(2 * i)) << "punch dial " << i;
        EXPECT_EQ(dialer->dials[i].limit, 200ms);
        EXPECT_EQ(dialer->dials[i].address, at("198.51.100.7", 700));
    }
    EXPECT_EQ(lines_with("Advanced NAT: punch-only exhausted (peer may not be scanning)").size(), 1u);
    EXPECT_EQ(scanner_semaphore().available(), 1u);
}

}  // namespace
}  // namespace nimbrel::connection
