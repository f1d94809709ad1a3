// Base64, original alphabet with padding (RFC 4648 section 4), strict on input:
// no whitespace, no missing or extra padding, no non-zero trailing bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::util {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace nimbrel::util
