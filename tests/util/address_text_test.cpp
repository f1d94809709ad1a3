// Socket-address text on the endpoint type every layer uses: what reads,
// what is refused, and that the written form reads back to the same address.
#include "nimbrel/util/address_text.hpp"

#include <gtest/gtest.h>

namespace nimbrel::util {
namespace {

using boost::asio::ip::make_address;
using Endpoint = boost::asio::ip::udp::endpoint;

TEST(SocketAddressText, ReadsLiteralsAndWritesTheStandardForm) {
    struct Case {
        const char* text;
        Endpoint address;
        const char* written;
    };
    // Input may be looser than output: port 0000004433 is 4433 and scope %0003 is 3, upper-case
    // hex and written-out zero groups are shortened, and the mapped address c000:0201 comes back
    // as 192.0.2.1.
    const Case cases[] = {
        {"203.0.113.5:4433", {make_address("203.0.113.5"), 4433}, "203.0.113.5:4433"},
        {"127.0.0.1:0000004433", {make_address("127.0.0.1"), 4433}, "127.0.0.1:4433"},
        {"[2001:DB8:0:0:0:0:0:1]:80", {make_address("2001:db8::1"), 80}, "[2001:db8::1]:80"},
        {"[fe80::1%0003]:9", {make_address("fe80::1%3"), 9}, "[fe80::1%3]:9"},
        {"[::ffff:c000:0201]:1", {make_address("::ffff:192.0.2.1"), 1}, "[::ffff:192.0.2.1]:1"},
        {"[::1]:65535", {make_address("::1"), 65535}, "[::1]:65535"},
    };
    for (const auto& c : cases) {
        const auto got = parse_socket_address(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.address) << c.text;
        EXPECT_EQ(socket_address_text(*got), c.written) << c.text;
        // Reading the written form again shows that nothing was lost, scope number included.
        EXPECT_EQ(parse_socket_address(c.written), got) << c.written;
    }
}

// 65536 and 4294967296 are one past what 16 and 32 bits hold, and the twenty-digit port overflows
// even 64 bits, so range checks must not wrap. ::1:80 needs brackets because it is itself a valid
// IPv6 address.
TEST(SocketAddressText, RefusesNamesBlanksAndOutOfRangeNumbers) {
    for (const char* bad : {"", "localhost:80", "203.0.113.5", "203.0.113.5:65536", "203.0.113.5:99999999999999999999",
                            "01.2.3.4:1", "1.2.3.4 :1", "[::1]", "::1:80", "[fe80::1%eth0]:1",
                            "[fe80::1%4294967296]:1", "[::1]:+1"}) {
        EXPECT_FALSE(parse_socket_address(bad).has_value()) << bad;
    }
    EXPECT_EQ(parse_port("65535"), 65535);
    // Zero is a valid port and differs from the empty result that means refusal.
    EXPECT_EQ(parse_port("00000"), 0);
    EXPECT_FALSE(parse_port("65536").has_value());
    EXPECT_FALSE(parse_port("").has_value());
    EXPECT_FALSE(parse_port("4x").has_value());
}

}  // namespace
}  // namespace nimbrel::util
