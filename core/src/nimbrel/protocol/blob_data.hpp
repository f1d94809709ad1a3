// The blob bytes of a blob reply: standard base64 with padding, decoded
// strictly (no line breaks, no missing or extra padding, no stray bits).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::protocol {

std::string encode_blob_data(std::span<const std::uint8_t> bytes);

// Fails with "invalid base64 in blob response: {}" and what is wrong.
std::vector<std::uint8_t> decode_blob_data(std::string_view text);

// The same check without the error: none for any fault.
std::optional<std::vector<std::uint8_t>> try_decode_blob_data(std::string_view text);

}  // namespace nimbrel::protocol
