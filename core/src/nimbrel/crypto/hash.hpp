// BLAKE3 in the two forms the content layer uses: the plain 32-byte hash and
// the key-derivation mode with a "nimbrel/..." context string.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

Key32 blake3_hash(std::span<const std::uint8_t> bytes) noexcept;

// Key derivation over the concatenation of the given parts (no separators).
Key32 blake3_derive_key(const char* context, std::initializer_list<std::span<const std::uint8_t>> parts) noexcept;

// The parts of a derivation or a hash are often text; this views it as bytes.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace nimbrel::crypto
