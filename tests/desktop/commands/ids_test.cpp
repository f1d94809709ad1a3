// The two id parsers over the edge cases of their texts.
#include "commands/ids.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::commands {
namespace {

const std::string kLower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kUpper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kMixed = "00112233445566778899aAbBcCdDeEfF00112233445566778899AaBbCcDdEeFf";

template <class F>
std::optional<std::string> failure(F parse, const std::string& text) {
    try {
        parse(text);
    } catch (const Error& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

TEST(IdParsers, EitherCaseGivesTheSameBytes) {
    types::Id32 expected{};
    for (std::size_t i = 0; i < 16; ++i) expected[i] = expected[i + 16] = static_cast<std::uint8_t>(i * 0x11);
    for (const auto& text : {kLower, kUpper, kMixed}) {
        EXPECT_EQ(hex_to_postid(text), expected) << text;
        EXPECT_EQ(parse_node_id(text), expected) << text;
    }
}

TEST(IdParsers, FailWithTheirOwnTexts) {
    struct Case {
        std::string text;
        const char* post;  // hex_to_postid
        const char* node;  // parse_node_id
    };
    const Case cases[] = {
        {kLower.substr(0, 63), "invalid hex: Odd number of digits", "Odd number of digits"},
        {kLower.substr(0, 62), "post_id must be 32 bytes", "expected 32 bytes, got 31"},
        {kLower + "00", "post_id must be 32 bytes", "expected 32 bytes, got 33"},
        {"", "post_id must be 32 bytes", "expected 32 bytes, got 0"},
        {"0x" + kLower.substr(2), "invalid hex: Invalid character 'x' at position 1",
         "Invalid character 'x' at position 1"},
        {" " + kLower.substr(1), "invalid hex: Invalid character ' ' at position 0",
         "Invalid character ' ' at position 0"},
        {kLower + " ", "invalid hex: Odd number of digits", "Odd number of digits"},
        // An odd length is reported before any character is looked at.
        {"zz" + kLower.substr(0, 61), "invalid hex: Odd number of digits", "Odd number of digits"},
        // Within a pair the first character is tested first.
        {"g" + std::string("h") + kLower.substr(2), "invalid hex: Invalid character 'g' at position 0",
         "Invalid character 'g' at position 0"},
        {kLower.substr(0, 10) + "é" + kLower.substr(12), "invalid hex: Invalid character 'é' at position 10",
         "Invalid character 'é' at position 10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(hex_to_postid, c.text), std::optional<std::string>(c.post)) << c.text;
        EXPECT_EQ(failure(parse_node_id, c.text), std::optional<std::string>(c.node)) << c.text;
    }
}

}  // namespace
}  // namespace nimbrel::desktop::commands
