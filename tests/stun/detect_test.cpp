/*
 * Checks NAT classification twice: first as a pure function over observed endpoints, then through
 * real queries on loopback. In the second kind, each test gives its servers a callback that turns
 * the request's sender into an answer. It then runs one whole detection against their addresses
 * and compares the resulting class, and in places the number of requests or the time taken. The
 * servers answer from their own threads, so they must be running before detection starts and
 * outlive it.
 */
#include <chrono>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_stun.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/stun/client.hpp"

namespace nimbrel::stun {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using test::Answer;
using test::FakeStunServer;
using test::Garbage;
using test::Silent;
using types::NatMapping;
using types::NatType;

// Runs one detection against two servers on a private io_context.
NatClass detect(const std::string& s1, const std::string& s2) {
    boost::asio::io_context io;
    StunConfig config;
    config.servers = {s1, s2};
    auto clock = runtime::system_clock();
    // The coroutine makes progress only inside run(), on this same thread, so get() must come
    // after it or it would wait forever. By then the result is ready, and an exception from the
    // coroutine is rethrown here. The locals config and clock stay alive until run() has returned.
    auto result = boost::asio::co_spawn(io, detect_nat_type(0, config, *clock), boost::asio::use_future);
    io.run();
    return result.get();
}

// Loopback has no translation in between, so the sender's port is the detection socket's own port.
Answer reflect(const udp::endpoint& from) { return from; }
// The sum is cut to 16 bits, so a high port wraps: 65530 plus 7 becomes 1. The result still
// differs from the sender's port for the small deltas used here.
Answer port_plus(const udp::endpoint& from, int delta) {
    return udp::endpoint(make_address("203.0.113.9"), static_cast<std::uint16_t>(from.port() + delta));
}

TEST(ClassifyNat, Table) {
    const auto at = [](const char* ip, std::uint16_t port) { return udp::endpoint(make_address(ip), port); };
    struct Case {
        const char* name;
        // Without a local port nothing can be shown to be untranslated, so matching observations
        // give Easy rather than Public.
        std::optional<std::uint16_t> local;
        std::optional<udp::endpoint> m1, m2;
        NatClass expected;
    };
    // Ports decide these rows, not addresses: 6000 seen at two different IPs is still Easy, while
    // 5000 and then 5001 at one IP is Hard. A single observation gives Easy at best.
    const Case cases[] = {
        {"own port on both", 5000, at("203.0.113.1", 5000), at("198.51.100.1", 5000), {NatType::Public, NatMapping::Eim}},
        {"own port, local port unknown", std::nullopt, at("203.0.113.1", 5000), at("203.0.113.1", 5000),
         {NatType::Easy, NatMapping::Eim}},
        {"same other port, different IPs", 5000, at("203.0.113.1", 6000), at("198.51.100.1", 6000),
         {NatType::Easy, NatMapping::Eim}},
        {"own port once, then another", 5000, at("203.0.113.1", 5000), at("203.0.113.1", 5001),
         {NatType::Hard, NatMapping::Edm}},
        {"ports differ", 5000, at("203.0.113.1", 6000), at("203.0.113.1", 7000), {NatType::Hard, NatMapping::Edm}},
        {"only server 1", 5000, at("203.0.113.1", 6000), std::nullopt, {NatType::Easy, NatMapping::Eim}},
        {"only server 2", 5000, std::nullopt, at("203.0.113.1", 6000), {NatType::Easy, NatMapping::Eim}},
        {"neither", 5000, std::nullopt, std::nullopt, {NatType::Unknown, NatMapping::Unknown}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_nat(c.local, c.m1, c.m2), c.expected) << c.name;
}

// Every row of the table through real queries on loopback: the fake servers
// see the detection socket's own port and answer from it.
TEST(DetectNatType, EveryRowAgainstFakeServers) {
    struct Case {
        const char* name;
        std::function<Answer(const udp::endpoint&)> a1, a2;
        NatClass expected;
    };
    const Case cases[] = {
        {"both see the socket's own port", reflect, reflect, {NatType::Public, NatMapping::Eim}},
        {"both see one other port, different IPs",
         [](const udp::endpoint& f) { return port_plus(f, 7); },
         [](const udp::endpoint& f) { return Answer(udp::endpoint(make_address("198.51.100.9"), f.port() + 7)); },
         {NatType::Easy, NatMapping::Eim}},
        {"own port, then another", reflect, [](const udp::endpoint& f) { return port_plus(f, 1); },
         {NatType::Hard, NatMapping::Edm}},
        {"server 2 no answer", reflect, [](const udp::endpoint&) { return Answer(Garbage{}); },
         {NatType::Easy, NatMapping::Eim}},
        {"server 1 no answer", [](const udp::endpoint&) { return Answer(Garbage{}); }, reflect,
         {NatType::Easy, NatMapping::Eim}},
        {"neither answers", [](const udp::endpoint&) { return Answer(Garbage{}); },
         [](const udp::endpoint&) { return Answer(Garbage{}); }, {NatType::Unknown, NatMapping::Unknown}},
    };
    for (const auto& c : cases) {
        // New servers for each row start their request counts at zero. A server counts a request
        // before it replies, so the counts below are settled once its reply has been received.
        FakeStunServer s1(c.a1), s2(c.a2);
        EXPECT_EQ(detect(s1.address(), s2.address()), c.expected) << c.name;
        EXPECT_EQ(s1.requests(), 1) << c.name;  // one request per query, no retransmission
        EXPECT_EQ(s2.requests(), 1) << c.name;
    }
}

TEST(DetectNatType, FirstServerSilentSecondStillAsked) {
    FakeStunServer s1([](const udp::endpoint&) { return Answer(Silent{}); });
    FakeStunServer s2(reflect);
    // The steady clock cannot jump with the system time, and only a lower bound is checked, so a
    // slow machine does not fail the test.
    auto started = std::chrono::steady_clock::now();
    // Server 2 reports the socket's own port, yet one answer is not enough for Public.
    EXPECT_EQ(detect(s1.address(), s2.address()), (NatClass{NatType::Easy, NatMapping::Eim}));
    // Server 2 is asked only after server 1's full receive window.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    EXPECT_EQ(s2.requests(), 1);
}

// A datagram of another transaction, or none of STUN, just before the real
// answer is passed over: the query reads on within its limit.
TEST(DetectNatType, StrayDatagramsBeforeTheAnswerAreReadPast) {
    FakeStunServer s1([](const udp::endpoint& from) { return Answer(test::AfterStrays{from}); });
    FakeStunServer s2(reflect);
    // Had a stray ended server 1's query without an answer, only server 2 would count and the
    // class would be Easy.
    EXPECT_EQ(detect(s1.address(), s2.address()), (NatClass{NatType::Public, NatMapping::Eim}));
}

// Both texts in each call are unusable: a missing port, one above 65535, one that is not a number
// and a negative one.
TEST(DetectNatType, UnusableServerTextsGiveUnknownWithoutTraffic) {
    // Literal addresses only: no name is ever looked up in a test.
    EXPECT_EQ(detect("127.0.0.1", "127.0.0.1:99999"), NatClass{});
    EXPECT_EQ(detect("127.0.0.1:x", "127.0.0.1:-1"), NatClass{});
}

}  // namespace
}  // namespace nimbrel::stun
