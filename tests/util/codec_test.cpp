/*
 * Checks the hex and base64 codecs and the Error type with known texts, round trips and malformed
 * input, where a decoder reports refusal through an empty optional.
 */
#include <gtest/gtest.h>

#include "nimbrel/util/base64.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"

using namespace nimbrel::util;

TEST(Hex, EncodesLowercaseAndDecodesBothCases) {
    std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(hex_encode(bytes), "000fabff");
    EXPECT_EQ(*hex_decode("000FABff"), bytes);
    // Empty text is valid and gives zero bytes, not a refusal.
    EXPECT_EQ(hex_decode("")->size(), 0u);
}

TEST(Hex, RefusesOddLengthAndNonDigits) {
    for (const char* bad : {"0", "abc", "zz", "0g", " 00", "00 "}) {
        EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
    }
    // The text must fill the array exactly: two bytes take four digits.
    EXPECT_FALSE(hex_decode_array<2>("00").has_value());
    EXPECT_TRUE(hex_decode_array<2>("0000").has_value());
}

TEST(Base64, RoundTripsEveryTailLength) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 10; ++n) {
        auto text = base64_encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(*base64_decode(text), bytes);
        // Appended after the checks, so lengths 0 to 9 are covered, the empty input included.
        bytes.push_back(static_cast<std::uint8_t>(n * 37));
    }
    const std::uint8_t foo[] = {'f', 'o', 'o', 'b'};
    EXPECT_EQ(base64_encode(foo), "Zm9vYg==");
}

TEST(Base64, IsStrict) {
    // Zm9vYh== differs from the valid Zm9vYg== only in bits that padding discards; accepting it
    // would give one byte string two spellings.
    for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9vYh==", "Zm9v Yg==", "Zm9vYg===", "Zm9v\nYg==", "Zm-_", "\367\365m\365", "Zm9=Yg=="}) {
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
    }
}

TEST(Error, CarriesExactMessageAndContext) {
    nimbrel::Error e("missing field `id`");
    EXPECT_STREQ(e.what(), "missing field `id`");
    EXPECT_STREQ(e.with_context("reading post").what(), "reading post: missing field `id`");
}
