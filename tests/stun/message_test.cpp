/*
 * Checks the bytes of a binding request and the reading of the mapped address from a response.
 * Responses come either from fixed hex text or from the byte builders, which can also produce
 * wrong lengths and cut-off attributes. The parser is handed the expected transaction id along
 * with the datagram, and yields an endpoint or nothing.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrel/stun/message.hpp"
#include "stun_bytes.hpp"

namespace nimbrel::stun {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using test::address_value;
using test::attribute;
using test::Bytes;
using test::message;

// These are the id bytes in the headers of the sample responses below. The IPv6 sample also needs
// them to undo the XOR of its last 12 address bytes.
const TransactionId kId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// Blanks are dropped first, so the grouping of digits and the joins between adjacent literals do
// not matter. A last unpaired digit is ignored, and a pair that does not start with a hex digit
// makes stoi throw.
Bytes hex(const std::string& text) {
    Bytes b;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\n') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) b.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
    return b;
}

TEST(BindingRequest, HeaderCookieAndFreshTransactionIds) {
    auto a = build_binding_request();
    auto b = build_binding_request();
    // Type 0x0001, length 0 as there are no attributes, then the magic cookie.
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_NE(transaction_id_of(a), transaction_id_of(b));
    auto fixed = build_binding_request(kId);
    EXPECT_EQ(transaction_id_of(fixed), kId);
}

// The published sample responses (RFC 5769, 2.2 and 2.3), byte for byte: a
// SOFTWARE attribute of 11 bytes before the address, MESSAGE-INTEGRITY and
// FINGERPRINT after it.
TEST(ParseXorMappedAddress, PublishedSampleResponses) {
    auto v4 = hex(
        "0101 003c 2112 a442 b7e7 a701 bc34 d686 fa87 dfae"
        "8022 000b 7465 7374 2076 6563 746f 7220"
        "0020 0008 0001 a147 e112 a643"
        "0008 0014 2b91 f599 fd9e 90c3 8c74 89f9 2af9 ba53 f06b e7d7"
        "8028 0004 c07d 4c96");
    // The port is 0xa147 ^ 0x2112 = 0x8055 = 32853, and the address e112a643 ^ 2112a442 =
    // c0000201, which is 192.0.2.1. The 11-byte attribute before it is padded with 0x20, so
    // padding need not be zero.
    EXPECT_EQ(parse_xor_mapped_address(v4, kId), udp::endpoint(make_address("192.0.2.1"), 32853));

    auto v6 = hex(
        "0101 0048 2112 a442 b7e7 a701 bc34 d686 fa87 dfae"
        "8022 000b 7465 7374 2076 6563 746f 7220"
        "0020 0014 0002 a147 0113 a9fa a5d3 f179 bc25 f4b5 bed2 b9d9"
        "0008 0014 a382 954e 4be6 7bf1 1784 c97c 8292 c275 bfe3 ed41"
        "8028 0004 c8fb 0b4c");
    EXPECT_EQ(parse_xor_mapped_address(v6, kId),
              udp::endpoint(make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853));
}

TEST(ParseXorMappedAddress, Cases) {
    const udp::endpoint a(make_address("192.0.2.1"), 32853);
    const udp::endpoint b(make_address("198.51.100.7"), 4000);
    const udp::endpoint v6(make_address("2001:db8::1"), 61000);
    auto xa = attribute(0x0020, address_value(a, kId, true));
    auto xb = attribute(0x0020, address_value(b, kId, true));
    auto ok = message(0x0101, kId, {xa});
    // The family still says IPv6, but after the cut only 4 of the 16 address bytes remain.
    Bytes short_v6 = address_value(v6, kId, true);
    short_v6.resize(8);
    // One bit differs. An IPv4 address is masked with the cookie alone, so it would decode
    // correctly; only the id comparison can reject this message.
    TransactionId other = kId;
    other[11] ^= 1;

    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<udp::endpoint> expected;
    };
    // Attributes are read up to the claimed length or the end of the datagram, whichever comes
    // first. The plain answer has 12 bytes after its header: claiming 200 still finds the address,
    // while claiming 8 cuts it off. A malformed address attribute that fits is skipped, and the
    // search goes on to the next one.
    std::vector<Case> cases{
        {"plain answer", ok, a},
        {"19 bytes", Bytes(ok.begin(), ok.begin() + 19), std::nullopt},
        {"header only", message(0x0101, kId, {}), std::nullopt},
        {"binding error response", message(0x0111, kId, {xa}), std::nullopt},
        {"binding request", message(0x0001, kId, {xa}), std::nullopt},
        {"other transaction", message(0x0101, other, {xa}), std::nullopt},
        {"length claims more than arrived, address inside", message(0x0101, kId, {xa}, 200), a},
        {"address runs past the datagram", Bytes(ok.begin(), ok.end() - 1), std::nullopt},
        {"address runs past the length field", message(0x0101, kId, {xa}, 8), std::nullopt},
        {"5-byte unknown attribute skipped by 12",
         message(0x0101, kId, {attribute(0x8022, Bytes{1, 2, 3, 4, 5}), xa}), a},
        {"MAPPED-ADDRESS only", message(0x0101, kId, {attribute(0x0001, address_value(b, kId, false))}),
         std::nullopt},
        {"MAPPED-ADDRESS then XOR", message(0x0101, kId, {attribute(0x0001, address_value(b, kId, false)), xa}),
         a},
        {"first of two XOR-MAPPED-ADDRESS", message(0x0101, kId, {xa, xb}), a},
        {"IPv6 with value length 8 skipped", message(0x0101, kId, {attribute(0x0020, short_v6), xb}), b},
        {"IPv6 with value length 20", message(0x0101, kId, {attribute(0x0020, address_value(v6, kId, true))}),
         v6},
        {"unknown family skipped",
         message(0x0101, kId, {attribute(0x0020, Bytes{0, 3, 0, 0, 0, 0, 0, 0}), xb}), b},
        {"XOR value shorter than 8 skipped", message(0x0101, kId, {attribute(0x0020, Bytes{0, 1, 0, 0}), xb}), b},
        {"attribute header cut off", message(0x0101, kId, {Bytes{0x00, 0x20}}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_xor_mapped_address(c.datagram, kId), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace nimbrel::stun
