/*
 * Decodes base64 and checks UTF-8, turning a failure into a text that says what is wrong. The
 * base64 description is worked out only after the decoder has refused, so good input costs no
 * second scan.
 */
#include "nimbrel/crypto/text_checks.hpp"

#include "nimbrel/util/base64.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::crypto {
namespace {

bool is_base64_symbol(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Expects text that the decoder refused. A bad symbol is reported before a bad length, and
// anything after '=' counts as one: "ab=c" gives offset 3, while "abc" gives an invalid length.
std::string describe_base64_fault(std::string_view text) {
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0 || !is_base64_symbol(c)) {
            return "invalid symbol at offset " + std::to_string(i);
        }
    }
    if (text.size() % 4 != 0 || padding > 2) return "invalid length";
    return "invalid padding";
}

}  // namespace

Bytes decode_base64_or_throw(std::string_view text, std::string_view prefix) {
    auto bytes = util::base64_decode(text);
    if (!bytes) throw Error(std::string(prefix) + describe_base64_fault(text));
    return std::move(*bytes);
}

std::optional<std::string> utf8_fault(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // min is the smallest code point that needs this length, and cp starts with the payload
        // bits of the first byte. For e2 82 ac, cp goes from 2 to 0x82 to 0x20ac.
        std::size_t len = 0;
        std::uint32_t min = 0;
        std::uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0) {
            len = 2, min = 0x80, cp = c & 0x1fu;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3, min = 0x800, cp = c & 0x0fu;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4, min = 0x10000, cp = c & 0x07u;
        } else {
            return "invalid utf-8 at byte " + std::to_string(i);
        }
        for (std::size_t k = 1; k < len; ++k) {
            // Tested before the byte is read. Faults name the offset of the sequence's first byte,
            // not of the byte that broke it.
            if (i + k >= n) return "incomplete utf-8 sequence at byte " + std::to_string(i);
            const std::uint8_t cc = s[i + k];
            if ((cc & 0xc0) != 0x80) return "invalid utf-8 at byte " + std::to_string(i);
            cp = (cp << 6) | (cc & 0x3fu);
        }
        // Refuses overlong forms (c0 80 gives 0, below 0x80), values past the Unicode range (first
        // bytes f5 to f7 end here) and surrogates.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return "invalid utf-8 at byte " + std::to_string(i);
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace nimbrel::crypto
