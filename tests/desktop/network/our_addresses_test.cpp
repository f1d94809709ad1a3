// The address labels and the order of the address list, over plain values.
#include "commands/network/our_addresses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbrel/util/address_text.hpp"

namespace nimbrel::desktop::commands {
namespace {

using types::NatType;

// Checks the label given to a single address, then the complete address list and flags built from
// a filled-in input record, without a running node. Addresses are written as text and parsed by
// at(), which records a test failure for bad text and carries on with a default address. For the
// list tests, rows() flattens the result to strings, so one comparison covers content and order.
types::SocketAddr at(const std::string& text) {
    auto a = util::parse_socket_address(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(types::SocketAddr{});
}

TEST(ClassifyAddr, LabelsByBlockFlagAndNatType) {
    struct Case {
        const char* addr;
        NatType nat;
        bool server;
        bool external;
        const char* label;
    };
    const Case cases[] = {
        // A fixed bind labels everything "Server", loopback and link-local included.
        {"127.0.0.1:1", NatType::Hard, true, true, "Server"},
        {"[fe80::1]:1", NatType::Unknown, true, false, "Server"},
        {"8.8.8.8:1", NatType::Easy, true, true, "Server"},
        // IPv6: fe00::/7 and ::1 are link-local, everything else public, never external.
        {"[fe80::1]:1", NatType::Unknown, false, false, "Link-local"},
        {"[ff02::1]:1", NatType::Unknown, false, true, "Link-local"},
        {"[::1]:1", NatType::Unknown, false, false, "Link-local"},
        {"[fd00::1]:1", NatType::Unknown, false, false, "Public"},
        {"[2001:db8::1]:1", NatType::Hard, false, true, "Public"},
        // IPv4 private, loopback and link-local blocks, with their edges.
        {"10.1.2.3:1", NatType::Hard, false, true, "LAN"},
        {"127.0.0.1:1", NatType::Unknown, false, false, "LAN"},
        {"172.16.0.1:1", NatType::Unknown, false, true, "LAN"},
        {"172.31.255.255:1", NatType::Unknown, false, true, "LAN"},
        {"172.15.0.1:1", NatType::Unknown, false, false, "Public"},
        {"172.32.0.1:1", NatType::Unknown, false, false, "Public"},
        {"192.168.1.20:4433", NatType::Easy, false, true, "LAN"},
        {"169.254.3.4:1", NatType::Unknown, false, true, "LAN"},
        {"169.253.3.4:1", NatType::Unknown, false, false, "Public"},
        // Public IPv4: the flag, then the NAT type.
        {"8.8.8.8:1", NatType::Hard, false, false, "Public"},
        {"8.8.8.8:1", NatType::Public, false, true, "External · easy punch"},
        {"8.8.8.8:1", NatType::Easy, false, true, "External · easy punch"},
        {"8.8.8.8:1", NatType::Hard, false, true, "External · hard punch (scan)"},
        {"8.8.8.8:1", NatType::Unknown, false, true, "External"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_addr(at(c.addr), c.nat, c.server, c.external), c.label)
            << c.addr << " server=" << c.server << " external=" << c.external;
    }
}

std::vector<std::string> rows(const records::OurInfoDto& info) {
    std::vector<std::string> out;
    for (const auto& a : info.addresses) out.push_back(a.addr + " " + a.family + " " + a.status);
    return out;
}

TEST(AssembleOurInfo, OrderDuplicatesAndUnusableAddresses) {
    struct Case {
        const char* what;
        OurInfoInputs in;
        std::vector<std::string> want;
    };
    // The hard NAT makes externally seen public IPv4 addresses recognisable by their "hard punch"
    // label. Everything else stays at its default, so each case sets only what it is about.
    auto base = [] {
        OurInfoInputs in;
        in.nat = NatType::Hard;
        return in;
    };
    std::vector<Case> cases;
    {
        Case c{"wildcard binds list nothing of their own", base(), {}};
        c.in.bound = {at("0.0.0.0:4433"), at("[::]:4433")};
        c.in.upnp_external = at("203.0.113.5:4433");
        c.in.endpoint = {at("198.51.100.7:4433")};
        c.in.observed = at("198.51.100.9:5000");
        // Observed comes first, then UPnP, then the endpoint address. The UPnP row has a fixed
        // label of its own, whatever the NAT type.
        c.want = {"198.51.100.9:5000 IPv4 External · hard punch (scan)", "203.0.113.5:4433 IPv4 UPnP external",
                  "198.51.100.7:4433 IPv4 External · hard punch (scan)"};
        cases.push_back(c);
    }
    {
        Case c{"loopback binds and endpoint addresses are dropped", base(), {}};
        c.in.bound = {at("127.0.0.1:1"), at("[::1]:1"), at("192.168.1.2:1")};
        c.in.endpoint = {at("127.0.0.1:1"), at("[::1]:1")};
        c.want = {"192.168.1.2:1 IPv4 LAN"};
        cases.push_back(c);
    }
    {
        Case c{"an endpoint address already bound is listed once, as bound", base(), {}};
        c.in.bound = {at("8.8.8.8:4433")};
        c.in.endpoint = {at("8.8.8.8:4433"), at("[2001:db8::1]:4433")};
        c.want = {"8.8.8.8:4433 IPv4 Public", "[2001:db8::1]:4433 IPv6 Public"};
        cases.push_back(c);
    }
    {
        Case c{"a UPnP address equal to a bound socket is not repeated", base(), {}};
        c.in.bound = {at("8.8.8.8:4433")};
        c.in.upnp_external = at("8.8.8.8:4433");
        // The bound entry keeps its "Public" label; the matching mapping neither relabels it nor
        // adds a row.
        c.want = {"8.8.8.8:4433 IPv4 Public"};
        cases.push_back(c);
    }
    {
        Case c{"an observed LAN address stands first; an observed known one is not repeated", base(), {}};
        c.in.bound = {at("10.0.0.2:4433")};
        c.in.observed = at("192.168.1.20:4433");
        c.want = {"192.168.1.20:4433 IPv4 LAN", "10.0.0.2:4433 IPv4 LAN"};
        cases.push_back(c);
        // push_back copied the case, so `c` can be reused with only the observed address and the
        // expected rows changed. Now the observed address equals the bound one, and a single row
        // is left.
        c.in.observed = at("10.0.0.2:4433");
        c.want = {"10.0.0.2:4433 IPv4 LAN"};
        cases.push_back(c);
    }
    {
        Case c{"the observed address goes before the UPnP one", base(), {}};
        // The easy NAT shows in none of the expected rows: the observed address is IPv6, the
        // mapping has its own label and the bound address is private.
        c.in.nat = NatType::Easy;
        c.in.bound = {at("192.168.1.2:4433")};
        c.in.upnp_external = at("203.0.113.5:4433");
        c.in.observed = at("[2001:db8::5]:4433");
        c.want = {"[2001:db8::5]:4433 IPv6 Public", "203.0.113.5:4433 IPv4 UPnP external",
                  "192.168.1.2:4433 IPv4 LAN"};
        cases.push_back(c);
    }
    {
        Case c{"a fixed bind labels every address Server", base(), {}};
        c.in.server = true;
        // Loopback is dropped even with a fixed bind, although classify_addr alone would call it
        // "Server". The remaining rows follow the order observed, bound, endpoint.
        c.in.bound = {at("127.0.0.1:1"), at("198.51.100.1:1")};
        c.in.endpoint = {at("198.51.100.2:1")};
        c.in.observed = at("198.51.100.3:1");
        c.want = {"198.51.100.3:1 IPv4 Server", "198.51.100.1:1 IPv4 Server", "198.51.100.2:1 IPv4 Server"};
        cases.push_back(c);
    }
    for (const auto& c : cases) EXPECT_EQ(rows(assemble_our_info(c.in)), c.want) << c.what;
}

TEST(AssembleOurInfo, FlagsComeFromTheNetworkFields) {
    struct Case {
        bool upnp_udp;
        bool upnp_tcp;
        bool public_v6;
        bool server;
        bool upnp;
        bool http_capable;
    };
    // Either mapping turns upnp on, but http_capable needs the TCP mapping, public IPv6 or a fixed
    // bind. The second row has only the UDP mapping and so expects upnp without http_capable.
    const Case cases[] = {
        {false, false, false, false, false, false}, {true, false, false, false, true, false},
        {false, true, false, false, true, true},    {false, false, true, false, false, true},
        {false, false, false, true, false, true},
    };
    for (const auto& c : cases) {
        OurInfoInputs in;
        // A UDP mapping is represented by the presence of an external address, a TCP mapping by a
        // plain flag.
        if (c.upnp_udp) in.upnp_external = at("203.0.113.5:1");
        in.upnp_tcp_mapped = c.upnp_tcp;
        in.public_v6 = c.public_v6;
        in.server = c.server;
        in.device_role = types::DeviceRole::Persistent;
        // Set in every round, including those that expect http_capable to be false: the address is
        // passed through unchanged and does not decide the flag.
        in.http_addr = "203.0.113.5:8080";
        const auto info = assemble_our_info(in);
        EXPECT_EQ(info.upnp, c.upnp);
        EXPECT_EQ(info.http_capable, c.http_capable);
        EXPECT_EQ(info.device_role, types::DeviceRole::Persistent);
        EXPECT_EQ(info.http_addr, "203.0.113.5:8080");
    }
}

}  // namespace
}  // namespace nimbrel::desktop::commands
