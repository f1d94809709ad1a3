// The slot plaintexts read back as the layouts say, for plaintexts the
// node's own writes never make too (short, odd state bytes, broken text).
#include <gtest/gtest.h>

#include "nimbrel/crypto/slots.hpp"
#include "nimbrel/node/engagement/slot_layout.hpp"

namespace nimbrel::node {
namespace {

crypto::Bytes bytes(std::initializer_list<int> list) {
    crypto::Bytes out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(SlotLayout, ReceiptPlaintextsOfAnyShape) {
    auto full = [](std::uint8_t state, std::string_view emoji) {
        auto p = receipt_plaintext(types::ReceiptState::Empty, 0x0102030405060708ULL, emoji);
        p[0] = state;
        return p;
    };
    struct Case {
        const char* name;
        std::optional<crypto::Bytes> plain;
        types::ReceiptState state;
        std::uint64_t time;
        std::optional<std::string> emoji;
    };
    const Case cases[] = {
        {"does not open", std::nullopt, types::ReceiptState::Empty, 0, std::nullopt},
        {"eight bytes", bytes({3, 1, 1, 1, 1, 1, 1, 1}), types::ReceiptState::Empty, 0, std::nullopt},
        {"nine bytes", bytes({2, 8, 0, 0, 0, 0, 0, 0, 0}), types::ReceiptState::Seen, 8, std::nullopt},
        {"reacted but short", bytes({3, 1, 0, 0, 0, 0, 0, 0, 0, 'a', 0}), types::ReceiptState::Reacted, 1,
         std::nullopt},
        {"state above 3", full(4, "x"), types::ReceiptState::Empty, 0x0102030405060708ULL, std::nullopt},
        {"reacted", full(3, "😀"), types::ReceiptState::Reacted, 0x0102030405060708ULL, "😀"},
        {"seen keeps no emoji", full(2, "x"), types::ReceiptState::Seen, 0x0102030405060708ULL, std::nullopt},
        {"invalid text", full(3, "\xC3("), types::ReceiptState::Reacted, 0x0102030405060708ULL, std::nullopt},
        {"all 23 bytes", full(3, std::string(30, 'e')), types::ReceiptState::Reacted, 0x0102030405060708ULL,
         std::string(23, 'e')},
    };
    for (const auto& c : cases) {
        const auto got = read_receipt(7, std::nullopt, c.plain);
        EXPECT_EQ(got.slot_index, 7u) << c.name;
        EXPECT_EQ(got.state, c.state) << c.name;
        EXPECT_EQ(got.timestamp_ms, c.time) << c.name;
        EXPECT_EQ(got.emoji, c.emoji) << c.name;
    }
    // Little-endian at offset 1.
    const auto p = receipt_plaintext(types::ReceiptState::Delivered, 0x0102030405060708ULL, std::nullopt);
    EXPECT_EQ(p, bytes({1, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SlotLayout, CommentPlaintextsOfAnyShape) {
    types::NodeId author{};
    author[31] = 5;
    EXPECT_FALSE(read_comment(0, crypto::Bytes(39, 1)));
    EXPECT_FALSE(read_comment(0, crypto::Bytes(256, 0)));
    auto no_author = comment_plaintext(types::NodeId{}, 5, "text");
    EXPECT_FALSE(read_comment(0, no_author));
    // Exactly 40 bytes: a comment with no text.
    auto bare = comment_plaintext(author, 5, "");
    bare.resize(40);
    const auto got = read_comment(3, bare);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->author, author);
    EXPECT_EQ(got->timestamp_ms, 5u);
    EXPECT_EQ(got->content, "");
    // Text to the end of a plaintext with no zero byte.
    auto full = comment_plaintext(author, 1, std::string(300, 'k'));
    EXPECT_EQ(read_comment(0, full)->content, std::string(216, 'k'));
}

TEST(SlotLayout, BrokenSequencesBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\x80" "b", "a" + r + "b"},
        {"\xE2\x82", r},                       // a truncated sequence is one maximal part
        {"\xE2\x82x", r + "x"},
        {"\xF0\x9F\x98", r},
        {"\xC0\xAF", r + r},                   // overlong lead
        {"\xED\xA0\x80", r + r + r},           // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},   // past U+10FFFF
        {"\xFF", r},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(utf8_lossy(in), out) << in;
        EXPECT_EQ(is_utf8(in), in == out) << in;
    }
}

TEST(SlotLayout, OnlyZeroPlaintextsOfFullSizeAreEmptyCommentSlots) {
    crypto::Key32 key{};
    key[0] = 1;
    crypto::Key32 other{};
    EXPECT_TRUE(is_empty_comment_slot(crypto::encrypt_slot(crypto::Bytes(256, 0), key), key));
    EXPECT_FALSE(is_empty_comment_slot(crypto::encrypt_slot(crypto::Bytes(256, 0), key), other));
    EXPECT_FALSE(is_empty_comment_slot(crypto::encrypt_slot(crypto::Bytes(255, 0), key), key));
    EXPECT_FALSE(is_empty_comment_slot(crypto::random_slot_noise(256), key));
    auto one = crypto::Bytes(256, 0);
    one[200] = 1;
    EXPECT_FALSE(is_empty_comment_slot(crypto::encrypt_slot(one, key), key));
}

}  // namespace
}  // namespace nimbrel::node
