// The socket-address text codec: canonical IPv6 output, scopes, IPv4-mapped
// addresses, and the strictness of the reader.
#include <gtest/gtest.h>

#include "nimbrel/storage/address_text.hpp"

using namespace nimbrel::storage;

namespace {

// One row of the round-trip table: input is what a user might write, canonical is the exact text
// the writer must give back. Where both are equal, the row pins a form that is already canonical.
struct RoundTrip {
    const char* input;
    const char* canonical;
};

}  // namespace

TEST(AddressText, WritesCanonicalForms) {
    const RoundTrip cases[] = {
        {"192.0.2.1:4433", "192.0.2.1:4433"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"[::]:1", "[::]:1"},
        {"[::1]:4433", "[::1]:4433"},
        {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
        {"[2001:0db8:0000:0000:0001:0000:0000:0001]:80", "[2001:db8::1:0:0:1]:80"},  // first longest run
        {"[2001:db8:0:1:1:1:1:1]:80", "[2001:db8:0:1:1:1:1:1]:80"},            // one zero group stays
        {"[2001:db8:0:0:1:0:0:0]:80", "[2001:db8:0:0:1::]:80"},                // the longer run wins
        {"[1:0:0:0:0:0:0:0]:9", "[1::]:9"},
        {"[fe80::1%3]:4433", "[fe80::1%3]:4433"},
        {"[fe80::1%0]:4433", "[fe80::1]:4433"},                                // scope 0 is not written
        {"[::ffff:192.0.2.1]:4433", "[::ffff:192.0.2.1]:4433"},
        {"[::ffff:c000:0201]:4433", "[::ffff:192.0.2.1]:4433"},                // mapped is dotted however read
        {"[::1.2.3.4]:7", "[::102:304]:7"},                                    // compatible is not dotted
        {"[::ffff:0:1.2.3.4]:7", "[::ffff:0:102:304]:7"},
        {"[64:ff9b::192.0.2.33]:7", "[64:ff9b::c000:221]:7"},
        {"192.0.2.1:0080", "192.0.2.1:80"},
        {"[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_address_text(c.input);
        // ASSERT rather than EXPECT, because the next lines dereference the optional.
        ASSERT_TRUE(parsed.has_value()) << c.input;
        EXPECT_EQ(address_text(*parsed), c.canonical) << c.input;
        // The canonical text must itself be readable and give an equal address, so writing loses
        // nothing. For "[fe80::1%0]:4433" the scope is left out of the text, and reading
        // "[fe80::1]:4433" still compares equal because a missing scope reads as 0.
        auto again = parse_address_text(c.canonical);
        ASSERT_TRUE(again.has_value()) << c.canonical;
        EXPECT_EQ(*again, *parsed) << c.canonical;
    }
}

TEST(AddressText, KeepsScopeAndFamilyApart) {
    auto scoped = parse_address_text("[fe80::1%7]:1");
    auto plain = parse_address_text("[fe80::1]:1");
    ASSERT_TRUE(scoped && plain);
    EXPECT_EQ(scoped->scope_id, 7u);
    EXPECT_EQ(plain->scope_id, 0u);
    // The scope takes part in equality: same host, same port, but 7 against 0.
    EXPECT_NE(*scoped, *plain);

    auto mapped = parse_address_text("[::ffff:10.0.0.1]:5");
    auto v4 = parse_address_text("10.0.0.1:5");
    ASSERT_TRUE(mapped && v4);
    EXPECT_TRUE(mapped->is_v6);
    EXPECT_FALSE(v4->is_v6);
    // Family takes part too. A mapped address stays IPv6 after reading and is not folded into the
    // IPv4 address it carries.
    EXPECT_NE(*mapped, *v4);
}

TEST(AddressText, RefusesWhatIsNoSocketAddress) {
    for (const char* bad : {
             "", "192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "192.0.2.1:-1", "192.0.2.1:+1",
             "192.0.2.256:1", "192.0.2:1", "192.0.2.1.5:1", "01.2.3.4:1", "1.2.3.4 :1", " 1.2.3.4:1",
             "1.2.3.4:1 ", "localhost:80", "::1:80", "[::1]", "[::1]80", "[::1]:", "[::1:80",
             "[1::2::3]:1", "[1:2:3:4:5:6:7:8:9]:1", "[1:2:3:4:5:6:7]:1", "[1:2:3:4:5:6:7::8]:1",
             "[12345::]:1", "[g::]:1", "[:1::]:1", "[1::2:]:1", "[fe80::1%]:1", "[fe80::1%eth0]:1",
             "[fe80::1%4294967296]:1", "[1.2.3.4::]:1", "[::1.2.3]:1", "[::1.2.3.4.5]:1",
             "[192.0.2.1]:1", "1.2.3.4:123456",
         }) {
        EXPECT_FALSE(parse_address_text(bad).has_value()) << bad;
    }
}
