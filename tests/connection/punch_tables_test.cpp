// The pure parts of the hole punches: the port walk, the choice of punch by
// NAT profiles, the family filter, the candidates a punch may dial, address
// normalising and the timers' skip.
#include <gtest/gtest.h>

#include <set>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/connection/punch_tables.hpp"
#include "nimbrel/util/address_text.hpp"

namespace nimbrel::connection {
namespace {

using types::NatFiltering;
using types::NatMapping;
using types::NatProfile;

// Collects up to n ports from a fresh walk. An exhausted walk gives a shorter list, so a caller's
// comparison fails on the length instead of an empty optional being read.
std::vector<std::uint32_t> walk(std::uint16_t base, std::size_t n) {
    PortWalk w(base);
    std::vector<std::uint32_t> ports;
    for (std::size_t i = 0; i < n; ++i) {
        auto p = w.next();
        if (!p) break;
        ports.push_back(*p);
    }
    return ports;
}

TEST(PunchWalk, AlternatesAroundTheBaseAndGoesOnAlongTheSideLeft) {
    struct Case {
        std::uint16_t base;
        std::vector<std::uint32_t> first;
    };
    // The first row is the undisturbed pattern: base, then +1, -1, +2, -2. From 3 the low side
    // ends at 1, since 0 is not dialled, so after 6 the walk goes on with 7, 8, 9. From 65534 the
    // high side ends after 65535, and from 0 there is no low side at all.
    for (const auto& c : std::vector<Case>{
             {40000, {40000, 40001, 39999, 40002, 39998}},
             {3, {3, 4, 2, 5, 1, 6, 7, 8, 9}},
             {65534, {65534, 65535, 65533, 65532, 65531}},
             {0, {0, 1, 2, 3}},
         }) {
        auto got = walk(c.base, c.first.size());
        EXPECT_EQ(got, c.first) << "base " << c.base;
    }
}

TEST(PunchWalk, From65000TheTopEndsAtThe1070thPortThenOnlyDownward) {
    PortWalk w(65000);
    std::vector<std::uint32_t> ports;
    for (int i = 0; i < 1073; ++i) ports.push_back(*w.next());
    // Index 0 is the base, index 2k-1 is base+k and index 2k is base-k. 65535 is 65000+535, so it
    // sits at index 1069; its partner 64465 follows, and from there each step goes down by one.
    EXPECT_EQ(ports[1069], 65535u);
    EXPECT_EQ((std::vector<std::uint32_t>(ports.begin() + 1070, ports.end())),
              (std::vector<std::uint32_t>{64465, 64464, 64463}));
}

TEST(PunchWalk, From40000TheThousandthOffsetAndTheTwoThousandthPort) {
    PortWalk w(40000);
    std::vector<std::uint32_t> ports;
    std::uint32_t offset_at_1000 = 0;
    for (int i = 1; i <= 2000; ++i) {
        ports.push_back(*w.next());
        // The offset has to be read right after the 1000th call, because later calls move it on.
        if (i == 1000) offset_at_1000 = w.offset();
    }
    // The 1000th port is the upper one of pair 500, that is 40500, so the offset is still 500 with
    // 39500 yet to come. By the same count the 2000th port is 40000+1000.
    EXPECT_EQ(offset_at_1000, 500u);
    EXPECT_EQ(ports[1999], 41000u);
}

TEST(PunchWalk, EveryPortComesExactlyOnceAndZeroOnlyAsTheBase) {
    for (std::uint16_t base : {std::uint16_t{1}, std::uint16_t{3}, std::uint16_t{32768}, std::uint16_t{65000},
                               std::uint16_t{65535}, std::uint16_t{0}}) {
        PortWalk w(base);
        std::vector<bool> seen(65536, false);
        std::size_t count = 0;
        while (auto p = w.next()) {
            ASSERT_FALSE(seen[*p]) << "port " << *p << " twice from base " << base;
            seen[*p] = true;
            ++count;
            // Bounds the loop, so a walk that never ends fails the test instead of hanging it.
            ASSERT_LE(count, 65536u);
        }
        // Ports 1 to 65535 make 65535; base 0 adds itself as one more.
        EXPECT_EQ(count, base == 0 ? 65536u : 65535u) << "base " << base;
        EXPECT_EQ(seen[0], base == 0);
        EXPECT_FALSE(w.next().has_value()) << "an exhausted walk stays exhausted";
    }
}

// The choice is made from our own side and is not symmetric. Two open filterings or two eim
// mappings give parallel; otherwise our own mapping decides, eim giving puncher and anything else
// scanner_puncher. Swapping own and target can therefore change the plan.
TEST(PunchPlanTable, ProfilesChooseParallelPuncherOrScanner) {
    struct Case {
        NatProfile own, target;
        PunchPlan plan;
    };
    const auto E = NatMapping::Eim, D = NatMapping::Edm, UM = NatMapping::Unknown;
    const auto O = NatFiltering::Open, P = NatFiltering::PortRestricted, UF = NatFiltering::Unknown;
    for (const auto& c : std::vector<Case>{
             {{E, O}, {D, O}, PunchPlan::parallel},         // both filterings open
             {{D, O}, {D, O}, PunchPlan::parallel},         // still both open
             {{E, P}, {E, UF}, PunchPlan::parallel},        // both mappings eim
             {{E, P}, {D, O}, PunchPlan::puncher},          // the peer's mapping varies; ours does not
             {{UM, O}, {E, P}, PunchPlan::scanner_puncher},  // unknown counts as edm and as port_restricted
             {{D, P}, {D, P}, PunchPlan::scanner_puncher},
             {{E, UF}, {UM, O}, PunchPlan::puncher},
             {{UM, UF}, {UM, UF}, PunchPlan::scanner_puncher},  // nothing known: the cautious side
         }) {
        EXPECT_EQ(choose_punch_plan(c.own, c.target), c.plan)
            << types::to_text(c.own.mapping) << "/" << types::to_text(c.own.filtering) << " vs "
            << types::to_text(c.target.mapping) << "/" << types::to_text(c.target.filtering);
    }
    EXPECT_EQ(role_text(PunchPlan::scanner_puncher), "scanner+puncher");
    EXPECT_EQ(role_text(PunchPlan::puncher), "puncher");
}

PunchAddress at(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

TEST(PunchFilter, KeepsTheBoundFamiliesAndTextsThatAreNoAddress) {
    const std::vector<std::string> candidates{"[2001:db8::1]:700", "198.51.100.7:700", "[::ffff:198.51.100.8]:700",
                                              "no address"};
    // An IPv4-mapped address counts as IPv4: it stays with an IPv4 socket and is dropped when only
    // an IPv6 one is bound. Text that does not parse has no family to judge by, so it passes.
    EXPECT_EQ(filter_reachable_families({at("0.0.0.0", 1)}, candidates),
              (std::vector<std::string>{"198.51.100.7:700", "[::ffff:198.51.100.8]:700", "no address"}));
    EXPECT_EQ(filter_reachable_families({at("::", 1)}, candidates),
              (std::vector<std::string>{"[2001:db8::1]:700", "no address"}));
    EXPECT_EQ(filter_reachable_families({at("0.0.0.0", 1), at("::", 1)}, candidates), candidates);
    // With no bound sockets there is no family to filter by, and the list comes back unchanged.
    EXPECT_EQ(filter_reachable_families({}, candidates), candidates);
}

TEST(PunchFilter, OnlyAddressesAPeerCanBeAtAreDialled) {
    struct Case {
        const char* address;
        bool off_loopback, on_loopback;
    };
    // The two flags differ only for loopback addresses. Unspecified, broadcast, multicast and
    // link-local addresses and port 0 are refused either way, and a mapped address is judged by
    // the IPv4 address inside it.
    const std::vector<Case> cases{
        {"198.51.100.7:700", true, true},       {"10.0.0.2:700", true, true},
        {"[2001:db8::1]:700", true, true},      {"127.0.0.1:53", false, true},
        {"[::1]:53", false, true},              {"[::ffff:127.0.0.1]:53", false, true},
        {"0.0.0.0:53", false, false},           {"[::]:53", false, false},
        {"255.255.255.255:53", false, false},   {"224.0.0.251:5353", false, false},
        {"[ff02::fb]:5353", false, false},      {"[::ffff:224.0.0.1]:53", false, false},
        {"169.254.1.1:700", false, false},      {"[fe80::1]:700", false, false},
        {"198.51.100.7:0", false, false},
    };
    for (const auto& c : cases) {
        auto parsed = util::parse_socket_address(c.address);
        // Must stop the test here, as the checks below dereference the parsed address.
        ASSERT_TRUE(parsed) << c.address;
        EXPECT_EQ(is_punchable_address(*parsed, false), c.off_loopback) << c.address;
        EXPECT_EQ(is_punchable_address(*parsed, true), c.on_loopback) << c.address;
    }
    // Loopback counts only when the node is bound on loopback itself.
    const std::vector<std::string> mixed{"127.0.0.1:53", "no address", "224.0.0.1:9", "198.51.100.7:700"};
    EXPECT_EQ(punch_candidates({at("0.0.0.0", 1)}, mixed),
              (std::vector<std::string>{"no address", "198.51.100.7:700"}));
    EXPECT_EQ(punch_candidates({at("127.0.0.1", 1)}, mixed),
              (std::vector<std::string>{"127.0.0.1:53", "no address", "198.51.100.7:700"}));
    // Unlike punch_candidates, this one also drops text that is no address.
    EXPECT_EQ(introduced_punch_addresses({at("0.0.0.0", 1)}, mixed), (std::vector<std::string>{"198.51.100.7:700"}));
    // At most 16, the first kept ones, whatever the list's length.
    std::vector<std::string> flood(2, "0.0.0.0:1");
    // Ports run from 1 to 20000, so the entries are all distinct and each port fits in 16 bits.
    for (int i = 0; i < 20'000; ++i) flood.push_back("198.51.100." + std::to_string(i % 250) + ":" + std::to_string(i + 1));
    auto kept = introduced_punch_addresses({at("0.0.0.0", 1)}, flood);
    ASSERT_EQ(kept.size(), kMaxPunchCandidates);
    EXPECT_EQ(kept.front(), "198.51.100.0:1");
    // The limit holds without bound sockets too, where the family filter removes nothing.
    EXPECT_EQ(punch_candidates({}, flood).size(), kMaxPunchCandidates);
}

TEST(PunchFilter, NormalizeTurnsOnlyMappedAddressesIntoIpv4) {
    EXPECT_EQ(normalize_addr(at("::ffff:198.51.100.8", 5000)), at("198.51.100.8", 5000));
    EXPECT_EQ(normalize_addr(at("2001:db8::1", 5000)), at("2001:db8::1", 5000));
    EXPECT_EQ(normalize_addr(at("198.51.100.8", 5000)), at("198.51.100.8", 5000));
    // The unspecified IPv6 address lacks the mapped prefix, so it must not become 0.0.0.0.
    EXPECT_EQ(normalize_addr(at("::", 7)), at("::", 7));
}

// The steps share one schedule and build on each other: each successful take moves the due time,
// while a refused one leaves it alone.
TEST(PunchSchedule, FirstTickAtOnceAndMissedTicksSkipped) {
    using namespace std::chrono_literals;
    TickSchedule::Instant t0{};
    TickSchedule s(t0, 10ms);
    EXPECT_TRUE(s.take(t0));
    EXPECT_FALSE(s.take(t0 + 9ms));
    EXPECT_TRUE(s.take(t0 + 10ms));
    EXPECT_EQ(s.due(), t0 + 20ms);
    // Late by three periods: one tick now, the next on the slot after now.
    EXPECT_TRUE(s.take(t0 + 45ms));
    // Slots stay on the grid laid from t0. The ticks due at 20, 30 and 40 ms collapse into one,
    // and the next is at 50 ms, not at 45 + 10 = 55 ms.
    EXPECT_EQ(s.due(), t0 + 50ms);
    EXPECT_FALSE(s.take(t0 + 49ms));
    // Late exactly onto a slot: that slot is this tick, not the next one.
    EXPECT_TRUE(s.take(t0 + 70ms));
    // Were the due time left at 70 ms, a second take at the same instant would tick again.
    EXPECT_EQ(s.due(), t0 + 80ms);
}

}  // namespace
}  // namespace nimbrel::connection
