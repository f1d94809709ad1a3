// Node id text and connect strings: the error table, address forms, name
// resolution (injected resolvers, and the system one on numeric hosts only)
// and the curve-point check of keys.
#include "nimbrel/protocol/connect_string.hpp"

#include <random>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include "nimbrel/crypto/point_check.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"
#include "run_async.hpp"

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
    EXPECT_EQ(parse_connect_string(key + "@10.0.0.1:0000004433").direct_addresses,
              (std::set<Endpoint>{{make_address("10.0.0.1"), 4433}}));
    EXPECT_EQ(parse_connect_string(key + "@[fe80::1%2]:7").direct_addresses,
              (std::set<Endpoint>{{make_address("fe80::1%2"), 7}}));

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

TEST(ConnectString, TaskFormLooksNamesUpOnTheBlockingPool) {
    const auto key = valid_key_hex();
    boost::asio::thread_pool pool(1);
    std::thread::id pool_thread;
    boost::asio::post(pool, [&] { pool_thread = std::this_thread::get_id(); });
    std::thread::id lookup_thread;
    const auto both = [&](const std::string& host) -> std::vector<boost::asio::ip::address> {
        lookup_thread = std::this_thread::get_id();
        if (host != "localhost") throw Error("failed to look up " + host);
        return {make_address("127.0.0.1"), make_address("::1")};
    };
    const auto parse = [&](std::string text) {
        return test::run_async([&](boost::asio::any_io_executor) -> boost::asio::awaitable<EndpointAddr> {
            const auto caller = std::this_thread::get_id();
            auto addr = co_await parse_connect_string(text, pool.get_executor(), both);
            EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed where it ran
            co_return addr;
        });
    };
    // The same results and errors as the plain form; only the lookup moves.
    EXPECT_EQ(parse(key + "@localhost:4433"), parse_connect_string(key + "@localhost:4433", both));
    EXPECT_EQ(lookup_thread, pool_thread);
    EXPECT_NE(lookup_thread, std::this_thread::get_id());
    lookup_thread = {};
    EXPECT_EQ(parse(key + "@[::1]:5").direct_addresses, (std::set<Endpoint>{{make_address("::1"), 5}}));
    EXPECT_TRUE(parse(key).direct_addresses.empty());
    EXPECT_EQ(lookup_thread, std::thread::id{});  // literals and bare ids never reach the pool
    for (const std::string& bad : {key + "@elsewhere:1", key + "@1.2.3.4", key.substr(2)}) {
        EXPECT_EQ(error_of([&] { parse(bad); }), error_of([&] { parse_connect_string(bad, both); })) << bad;
    }
    pool.join();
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

TEST(ConnectString, KeyThatIsNoCurvePointIsRefusedOnlyHere) {
    std::mt19937_64 rng(11);
    NodeIdBytes bytes;
    do {
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    } while (crypto::is_valid_ed25519_public_key(bytes));
    const auto hex = util::hex_encode(bytes);
    EXPECT_EQ(parse_node_id_hex(hex), bytes);
    EXPECT_EQ(error_of([&] { parse_connect_string(hex); }), "invalid ed25519 public key: not a curve point");
}

}  // namespace
}  // namespace nimbrel::protocol
