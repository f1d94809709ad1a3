// Two nodes behind two of the lab's real NATs punch towards each other at
// the same time, each as a process of its own in its host's namespace (the
// scan permit is per process, as between real nodes). A pair the NATs allow
// connects directly; a pair they do not allow gives up cleanly within the
// traversal's time.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "natlab/lab.hpp"
#include "natlab_punch/punch_pair.hpp"

namespace nimbrel::natlab {
namespace {

using namespace std::chrono_literals;
using types::NatFiltering;
using types::NatMapping;
using types::NatProfile;
using Side = PunchSide;

constexpr char kPunchTag[] = "p";
using PunchLab = LabSuite<kPunchTag>;

std::pair<std::string, std::string> punch_pair(const Lab& lab, const Side& a, const Side& b, std::chrono::seconds limit,
                                               std::optional<std::chrono::seconds> after_first = {}) {
    return natlab::punch_pair(lab.prefix(), a, b, limit, after_first);
}

const NatProfile kCone{NatMapping::Eim, NatFiltering::PortRestricted};
const NatProfile kSymmetric{NatMapping::Edm, NatFiltering::PortRestricted};

// Port-restricted against address-restricted: both keep their ports, so
// both mappings read eim and the punch stays on the parallel path; each
// side's dials open its own NAT for the other's.
TEST_F(PunchLab, ConePairConnectsDirectly) {
    Side port{"h-port", 41001, "203.0.113.13:41001", kCone};
    Side restricted{"h-restricted", 41002, "203.0.113.12:41002", kCone};
    auto started = std::chrono::steady_clock::now();
    auto [a, b] = punch_pair(lab(), port, restricted, 60s);
    auto took = std::chrono::steady_clock::now() - started;
    std::printf("cone pair: port -> %s  restricted -> %s", a.c_str(), b.c_str());
    EXPECT_EQ(a.rfind("connected ", 0), 0u) << a;
    EXPECT_EQ(b.rfind("connected ", 0), 0u) << b;
    // Directly: the other side's public address, not a relay's.
    EXPECT_NE(a.find("203.0.113.12:41002"), std::string::npos) << a;
    EXPECT_NE(b.find("203.0.113.13:41001"), std::string::npos) << b;
    for (const auto& line : {a, b}) {
        EXPECT_TRUE(line.find(" single ") != std::string::npos || line.find(" parallel ") != std::string::npos)
            << "both mappings eim: no advanced traversal; got " << line;
    }
    EXPECT_LT(took, 40s);
}

// Symmetric against full cone: the symmetric side's own dial reaches the
// full cone from whatever port its router picks. The full-cone side only
// punches (its mapping is eim) towards a port the symmetric router never
// uses, so its own punch would run its 300 s although the link is up; it is
// stopped once the symmetric side has connected.
TEST_F(PunchLab, SymmetricAgainstFullConeConnectsDirectly) {
    Side symmetric{"h-symmetric", 41005, "203.0.113.14:41005", kSymmetric};
    Side full{"h-full", 41006, "203.0.113.11:41006", {NatMapping::Eim, NatFiltering::Open}};
    auto [a, b] = punch_pair(lab(), symmetric, full, 60s, 5s);
    std::printf("symmetric/full: symmetric -> %s  full -> %s\n", a.c_str(), b.c_str());
    ASSERT_EQ(a.rfind("connected ", 0), 0u) << a;
    EXPECT_NE(a.find("203.0.113.11:41006"), std::string::npos) << a;
}

// Symmetric against the narrow symmetric router: neither side's address is
// the one the other can reach. The narrow side's quick dial towards the
// symmetric side's IP opens its address filter for that IP on the port its
// router mapped the dial to, one to four above its own; the symmetric side's
// scan begins after its own quick dial, 2 s later, walks out from the narrow
// side's own port and reaches that port within its first eight dials (each
// port of the walk gets one dial of 200 ms).
// That one 200 ms handshake is the whole chance, so this test runs alone in
// the suite: at a load of about 48 (busy loops on 8 cores) it connected once
// in 4 runs; alone, and at a load of 16, every time.
TEST_F(PunchLab, ScanFindsTheNarrowRoutersMappedPort) {
    Side symmetric{"h-symmetric", 41007, "203.0.113.14:41007", kSymmetric};
    Side narrow{"h-narrow", 42000, "203.0.113.16:42000", kSymmetric};
    auto [a, b] = punch_pair(lab(), symmetric, narrow, 60s, 5s);
    std::printf("symmetric/narrow: symmetric -> %s  narrow -> %s\n", a.c_str(), b.c_str());
    ASSERT_EQ(a.rfind("connected scan ", 0), 0u) << a;
    // The quick dial's 2 s, then a handful of 10 ms scan ticks.
    auto ms = std::stol(a.substr(std::string("connected scan ").size()));
    EXPECT_LT(ms, 10'000) << a;
    auto at = a.find("203.0.113.16:");
    ASSERT_NE(at, std::string::npos) << a;
    auto port = std::stoi(a.substr(at + std::string("203.0.113.16:").size()));
    EXPECT_GE(port, 42001) << "not the narrow router's mapped port: " << a;
    EXPECT_LE(port, 42004) << "not the narrow router's mapped port: " << a;
}

// Symmetric against port-restricted: the symmetric side scans, the other
// only punches, and neither can reach the other. Both give up on their own
// after the traversal's 300 s (plus the quick dial), reporting no connection.
TEST_F(PunchLab, SymmetricAgainstPortRestrictedFailsCleanly) {
    // The symmetric router gives every destination a random port of its own,
    // so whatever port the other side is told, it is not the one the
    // symmetric side's packets come from.
    Side symmetric{"h-symmetric", 41003, "203.0.113.14:41003", kSymmetric};
    Side port{"h-port", 41004, "203.0.113.13:41004", kCone};
    auto [a, b] = punch_pair(lab(), symmetric, port, 400s);
    std::printf("symmetric pair: symmetric -> %s  port -> %s", a.c_str(), b.c_str());
    for (const auto& line : {a, b}) {
        ASSERT_EQ(line.rfind("none ", 0), 0u) << "expected a clean failure, got '" << line << "'";
        auto ms = std::stol(line.substr(5));
        EXPECT_GE(ms, 300'000);
        EXPECT_LE(ms, 330'000);
    }
}

}  // namespace
}  // namespace nimbrel::natlab
