#include "nimbrel/util/hex.hpp"

#include <fmt/format.h>

#include "nimbrel/util/error.hpp"

namespace nimbrel::util {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character that starts at `pos`, quoted, with control characters and
// quotes escaped so the message shows what was typed.
std::string quoted_char_at(std::string_view text, std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    std::size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool valid = c < 0x80 || len > 1;
    if (len > 1) {
        if (pos + len > text.size()) valid = false;
        for (std::size_t i = 1; valid && i < len; ++i)
            valid = (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
    }
    switch (c) {
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\0': return "'\\0'";
        default: break;
    }
    if (c < 0x20 || c == 0x7F || !valid) return fmt::format("'\\u{{{:x}}}'", c);
    return "'" + std::string(text.substr(pos, len)) + "'";
}
}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = digit_value(text[2 * i]);
        int lo = digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

std::vector<std::uint8_t> hex_decode_or_fail(std::string_view text) {
    if (text.size() % 2 != 0) throw Error("Odd number of digits");
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit_value(text[i]);
        if (hi < 0) throw Error(fmt::format("Invalid character {} at position {}", quoted_char_at(text, i), i));
        const int lo = digit_value(text[i + 1]);
        if (lo < 0)
            throw Error(fmt::format("Invalid character {} at position {}", quoted_char_at(text, i + 1), i + 1));
        out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

}  // namespace nimbrel::util
