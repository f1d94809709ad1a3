// One punch between two hosts of a running NAT lab, for scripts that run
// many pairs (the lab matrix):
//
//   natlab_punch_pair PREFIX SIDE_A SIDE_B [LIMIT_S [AFTER_FIRST_S]]
//   SIDE = HOST,PORT,PUBLIC_ADDRESS,MAPPING,FILTERING
//          e.g. h-symmetric,42000,203.0.113.14:42000,edm,port_restricted
//
// Prints "a REPORT" and "b REPORT", each "connected METHOD MS ADDRESS",
// "none MS", "error ..." or empty when the side had not reported in time.
// Waits at most LIMIT_S (400) seconds, and AFTER_FIRST_S (5) more once one
// side has connected.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "natlab_punch/punch_pair.hpp"

namespace {

using namespace nimbrel;

types::NatMapping mapping_of(const std::string& text) {
    if (text == "eim") return types::NatMapping::Eim;
    if (text == "edm") return types::NatMapping::Edm;
    if (text == "unknown") return types::NatMapping::Unknown;
    throw std::runtime_error("unknown mapping '" + text + "' (eim|edm|unknown)");
}

types::NatFiltering filtering_of(const std::string& text) {
    if (text == "open") return types::NatFiltering::Open;
    if (text == "port_restricted") return types::NatFiltering::PortRestricted;
    if (text == "unknown") return types::NatFiltering::Unknown;
    throw std::runtime_error("unknown filtering '" + text + "' (open|port_restricted|unknown)");
}

natlab::PunchSide side_of(const std::string& spec) {
    std::vector<std::string> parts;
    std::stringstream in(spec);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    if (parts.size() != 5) throw std::runtime_error("a side is HOST,PORT,PUBLIC_ADDRESS,MAPPING,FILTERING: " + spec);
    auto port = std::stoul(parts[1]);
    if (port == 0 || port > 65535) throw std::runtime_error("bad port in " + spec);
    return {parts[0], static_cast<std::uint16_t>(port), parts[2], {mapping_of(parts[3]), filtering_of(parts[4])}};
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: %s PREFIX SIDE_A SIDE_B [LIMIT_S [AFTER_FIRST_S]]\n", argv[0]);
        return 2;
    }
    try {
        auto a = side_of(argv[2]);
        auto b = side_of(argv[3]);
        std::chrono::seconds limit{argc > 4 ? std::stol(argv[4]) : 400};
        std::chrono::seconds after_first{argc > 5 ? std::stol(argv[5]) : 5};
        auto [ra, rb] = natlab::punch_pair(argv[1], a, b, limit, after_first);
        std::printf("a %s\nb %s\n", trimmed(ra).c_str(), trimmed(rb).c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "natlab_punch_pair: %s\n", e.what());
        return 2;
    }
}
