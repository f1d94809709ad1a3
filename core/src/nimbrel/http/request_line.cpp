#include "nimbrel/http/request_line.hpp"

namespace nimbrel::http {

bool is_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

std::optional<RequestLine> parse_request_line(std::string_view bytes) {
    const auto end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(0, end);
    if (!is_utf8(line)) return std::nullopt;
    const auto first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view version = line.substr(second + 1);
    if (const auto third = version.find(' '); third != std::string_view::npos) version = version.substr(0, third);
    if (version.size() < 5 || version.substr(0, 5) != "HTTP/") return std::nullopt;
    return RequestLine{std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1))};
}

std::optional<RequestLine> parse_request_line(std::span<const std::uint8_t> bytes) {
    return parse_request_line(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::array<std::uint8_t, 32>> validate_hex64(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = text[i];
        std::uint8_t v = 0;
        if (c >= '0' && c <= '9') {
            v = static_cast<std::uint8_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v = static_cast<std::uint8_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
    }
    return out;
}

}  // namespace nimbrel::http
