// Descriptions of why encrypted text did not decode: base64 faults and UTF-8
// faults, for the error messages of the decryption functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

// Decodes standard padded base64 or throws Error(prefix + description).
Bytes decode_base64_or_throw(std::string_view text, std::string_view prefix);

// nullopt when the bytes are valid UTF-8, else what is wrong and where.
std::optional<std::string> utf8_fault(std::span<const std::uint8_t> bytes);

}  // namespace nimbrel::crypto
