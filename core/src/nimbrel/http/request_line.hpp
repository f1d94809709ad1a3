// What the public HTTP server reads of a request: its first line only, and
// the 32-byte id in a path. Pure functions over the bytes one read gave;
// no header, body or second request is ever looked at.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel::http {

struct RequestLine {
    std::string method;
    std::string path;
    bool operator==(const RequestLine&) const = default;
};

// Whether `bytes` are valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_utf8(std::string_view bytes);

// The method and path of the first line: the bytes up to the first CR or LF
// (none: nothing), which must be UTF-8, split at single blanks into method,
// path and a version piece (up to a further blank, if any) that starts with
// "HTTP/". Fewer than two blanks, or any other mismatch: nothing.
std::optional<RequestLine> parse_request_line(std::span<const std::uint8_t> bytes);
std::optional<RequestLine> parse_request_line(std::string_view bytes);

// Exactly 64 lower-case hex digits, decoded; anything else (upper case, a
// query, a trailing slash) is nothing.
std::optional<std::array<std::uint8_t, 32>> validate_hex64(std::string_view text);

}  // namespace nimbrel::http
