// Strict base64 of blob replies: what is accepted and how each fault reads,
// and agreement with the shared strict codec on every short text over a
// small alphabet that reaches each kind of fault.
#include "nimbrel/protocol/blob_data.hpp"

#include <gtest/gtest.h>

#include "nimbrel/util/base64.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {
namespace {

std::string fault(std::string_view text) {
    try {
        decode_blob_data(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(BlobData, StrictStandardAlphabetWithPadding) {
    const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0x00, 'a'};
    EXPECT_EQ(encode_blob_data(bytes), "+/8AYQ==");
    EXPECT_EQ(decode_blob_data("+/8AYQ=="), bytes);
    EXPECT_TRUE(decode_blob_data("").empty());
    const std::string prefix = "invalid base64 in blob response: ";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"+/8AYQ", "length 6 is not a multiple of 4"},
        {"+/8A\nYQ==", "invalid byte 0x0a at offset 4"},
        {"-_8AYQ==", "invalid character '-' at offset 0"},
        {"+/8AY===", "misplaced padding at offset 5"},
        {"+/=AYQ==", "misplaced padding at offset 2"},
        {"+/8AYR==", "non-zero trailing bits in the last symbol"},
    };
    for (const auto& c : cases) EXPECT_EQ(fault(c.text), prefix + c.error) << c.text;
}

TEST(BlobData, AgreesWithTheSharedCodec) {
    // 'A' and 'g' differ in the low bits that padding must leave zero; '='
    // and '\n' are the padding and line-break faults; 0xC3 is non-ASCII.
    const std::string alphabet = "AQg/=\n\xC3";
    const std::size_t k = alphabet.size();
    // Every 4-character text, alone and after a whole group, a padded group
    // (padding before the end) and a group with a line break.
    for (const std::string prefix : {"", "AAAA", "AA==", "AAA=", "A\nAA"}) {
        for (std::size_t code = 0; code < k * k * k * k; ++code) {
            std::string text = prefix;
            for (std::size_t i = 0, c = code; i < 4; ++i, c /= k) text.push_back(alphabet[c % k]);
            const auto ours = try_decode_blob_data(text);
            ASSERT_EQ(ours, util::base64_decode(text)) << text;
            if (!ours) {
                EXPECT_NE(fault(text), "") << text;
            }
        }
    }
    std::vector<std::uint8_t> bytes;
    std::uint32_t x = 12345;
    for (std::size_t n = 0; n < 200; ++n) {
        const std::string text = encode_blob_data(bytes);
        ASSERT_EQ(text, util::base64_encode(bytes)) << n;
        ASSERT_EQ(decode_blob_data(text), bytes) << n;
        x = x * 1103515245 + 12345;
        bytes.push_back(static_cast<std::uint8_t>(x >> 16));
    }
}

}  // namespace
}  // namespace nimbrel::protocol
