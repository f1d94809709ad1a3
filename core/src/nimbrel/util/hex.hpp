// Lowercase hexadecimal text of bytes, and its strict reverse.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::util {

std::string hex_encode(std::span<const std::uint8_t> bytes);

// Accepts upper- and lowercase digits; nullopt on odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// The same, failing with nimbrel::Error on text typed by a user: "Odd number
// of digits", or "Invalid character {} at position {}" with the first bad
// character quoted (escaped when it is a control character, a quote, a
// backslash or not UTF-8) and its byte offset.
std::vector<std::uint8_t> hex_decode_or_fail(std::string_view text);

// Exactly N bytes (2N digits), else nullopt.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_decode_array(std::string_view text) {
    if (text.size() != 2 * N) return std::nullopt;
    auto bytes = hex_decode(text);
    if (!bytes) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
    return out;
}

}  // namespace nimbrel::util
