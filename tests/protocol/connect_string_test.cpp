// Node id text and connect strings: the error table, address forms, name
// resolution (injected resolvers, and the system one on numeric hosts only)
// and the curve-point check of keys.
#include "nimbrel/protocol/connect_string.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::protocol {
namespace {

using boost::asio::ip::make_address;
using Endpoint = boost::asio::ip::udp::endpoint;

std::string error_of(auto&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// A real public key, so connect strings pass the key check.
std::string valid_key_hex() {
    static const std::string hex = [] {
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        unsigned char pk[32], sk[64];
        crypto_sign_keypair(pk, sk);
        return util::hex_encode(pk);
    }();
    return hex;
}

TEST(NodeIdHex, CaseDoesNotMatter) {
    const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string upper = lower, mixed = lower;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    const auto id = parse_node_id_hex(lower);
    EXPECT_EQ(id[0], 0x00);
    EXPECT_EQ(id[5], 0x55);
    EXPECT_EQ(id[15], 0xff);
    EXPECT_EQ(parse_node_id_hex(upper), id);
    EXPECT_EQ(parse_node_id_hex(mixed), id);
}

TEST(NodeIdHex, ErrorTable) {
    const std::string ok(64, 'a');
    std::string space_inside = ok;
    space_inside[10] = ' ';
    std::string bad_low_digit = ok;
    bad_low_digit[11] = 'g';
    std::string tab = ok;
    tab[0] = '\t';
    std::string quote = ok;
    quote[2] = '\'';
    std::string accent = ok.substr(0, 62) + "\xc3\xa9";  // 'é' is two bytes
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {" " + ok, "Odd number of digits"},
        {ok + " ", "Odd number of digits"},
        {space_inside, "Invalid character ' ' at position 10"},
        {bad_low_digit, "Invalid character 'g' at position 11"},
        {tab, "Invalid character '\\t' at position 0"},
        {quote, "Invalid character '\\'' at position 2"},
        {accent, "Invalid character 'é' at position 62"},
        {"0x" + ok.substr(2), "Invalid character 'x' at position 1"},
        {std::string(62, 'a'), "expected 32 bytes, got 31"},
        {std::string(66, 'a'), "expected 32 bytes, got 33"},
        {"", "expected 32 bytes, got 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_node_id_hex(c.text); }), c.error) << c.text;
}

TEST(ConnectString, AddressForms) {
    const auto key = valid_key_hex();
    const auto bare = parse_connect_string(key);
    EXPECT_EQ(bare.node_id, parse_node_id_hex(key));
    EXPECT_TRUE(bare.direct_addresses.empty());

    EXPECT_EQ(parse_connect_string(key + "@203.0.113.5:4433").direct_addresses,
              (std::set<Endpoint>{{make_address("203.0.113.5"), 4433}}));
    EXPECT_EQ(parse_connect_string(key + "@[2001:db8::1]:4433").direct_addresses,
              (std::set<Endpoint>{{make_address("2001:db8::1"), 4433}}));
    EXPECT_EQ(parse_connect_string(key + "@10.0.0.1:0").direct_addresses,
              (std::set<Endpoint>{{make_address("10.0.0.1"), 0}}));

    const auto no_lookup = [](const std::string& host) -> std::vector<boost::asio::ip::address> {
        throw Error("unexpected lookup of " + host);
    };
    struct Case {
        std::string address;
        std::string error;
    };
    const Case cases[] = {
        {"203.0.113.5", "invalid socket address"},
        {"", "invalid socket address"},
        {"203.0.113.5:70000", "invalid port value"},
        {"203.0.113.5:", "invalid port value"},
        {"203.0.113.5:44x", "invalid port value"},
        {"[2001:db8::1]", "invalid port value"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { parse_connect_string(key + "@" + c.address, no_lookup); }), c.error) << c.address;

    // Everything after the first '@' is the address part, further '@' included.
    std::string looked_up;
    const auto recording = [&](const std::string& host) -> std::vector<boost::asio::ip::address> {
        looked_up = host;
        return {};
    };
    EXPECT_EQ(error_of([&] { parse_connect_string(key + "@a@b:1", recording); }), "could not resolve address: a@b:1");
    EXPECT_EQ(looked_up, "a@b");
    // Node id errors come first, with the same texts as for node ids alone.
    EXPECT_EQ(error_of([&] { parse_connect_string(key.substr(1) + "@1.2.3.4:1"); }), "Odd number of digits");
}

TEST(ConnectString, ResolvedNamesGiveEveryAddressOnce) {
    const auto key = valid_key_hex();
    const auto both = [](const std::string& host) -> std::vector<boost::asio::ip::address> {
        EXPECT_EQ(host, "localhost");
        return {make_address("127.0.0.1"), make_address("::1"), make_address("127.0.0.1")};
    };
    EXPECT_EQ(parse_connect_string(key + "@localhost:4433", both).direct_addresses,
              (std::set<Endpoint>{{make_address("127.0.0.1"), 4433}, {make_address("::1"), 4433}}));
}

TEST(ConnectString, ResolverFailuresKeepTheirText) {
    const auto key = valid_key_hex();
    const auto failing = [](const std::string& host) -> std::vector<boost::asio::ip::address> {
        throw Error("failed to look up " + host + ": Name or service not known");
    };
    EXPECT_EQ(error_of([&] { parse_connect_string(key + "@no-such-host.invalid:1", failing); }),
              "failed to look up no-such-host.invalid: Name or service not known");
}

TEST(ConnectString, SystemResolverTakesNumericHostsWithoutALookup) {
    // Numeric hosts are converted by getaddrinfo itself, so no query leaves
    // the machine; names are only ever given to injected resolvers in tests.
    EXPECT_EQ(resolve_host_system("127.0.0.1"), (std::vector<boost::asio::ip::address>{make_address("127.0.0.1")}));
    EXPECT_EQ(resolve_host_system("::1"), (std::vector<boost::asio::ip::address>{make_address("::1")}));
    const auto scoped = resolve_host_system("fe80::1%3");
    ASSERT_EQ(scoped.size(), 1u);
    EXPECT_EQ(scoped[0].to_v6().scope_id(), 3u);
    EXPECT_EQ(scoped[0].to_v6().to_bytes(), make_address("fe80::1").to_v6().to_bytes());
}

TEST(Ed25519Key, CurvePointCheckAgreesWithTheLibrary) {
    ASSERT_GE(sodium_init(), 0);
    for (int i = 0; i < 64; ++i) {
        NodeIdBytes pk;
        unsigned char sk[64];
        crypto_sign_keypair(pk.data(), sk);
        EXPECT_TRUE(is_valid_ed25519_public_key(pk));
    }
    std::mt19937_64 rng(7);
    int accepted = 0;
    for (int i = 0; i < 400; ++i) {
        NodeIdBytes bytes;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        const bool ours = is_valid_ed25519_public_key(bytes);
        // The library is stricter (no small order, canonical, main subgroup),
        // so whatever it accepts must be a point for us, and about half of
        // all y coordinates are.
        if (crypto_core_ed25519_is_valid_point(bytes.data())) {
            EXPECT_TRUE(ours);
        }
        unsigned char x25519[32];
        if (!ours) {
            EXPECT_NE(crypto_sign_ed25519_pk_to_curve25519(x25519, bytes.data()), 0);
        }
        accepted += ours;
    }
    EXPECT_GT(accepted, 150);
    EXPECT_LT(accepted, 250);
    // y = 1 (the neutral point) decompresses; a node id check accepts it.
    NodeIdBytes one{};
    one[0] = 1;
    EXPECT_TRUE(is_valid_ed25519_public_key(one));
}

TEST(ConnectString, KeyThatIsNoCurvePointIsRefusedOnlyHere) {
    std::mt19937_64 rng(11);
    NodeIdBytes bytes;
    do {
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    } while (is_valid_ed25519_public_key(bytes));
    const auto hex = util::hex_encode(bytes);
    EXPECT_EQ(parse_node_id_hex(hex), bytes);
    EXPECT_EQ(error_of([&] { parse_connect_string(hex); }), "invalid ed25519 public key: not a curve point");
}

}  // namespace
}  // namespace nimbrel::protocol
