// Strict base64 of blob replies: what is accepted and how each fault reads.
#include "nimbrel/protocol/blob_data.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nimbrel::protocol
