// Point decoding of Ed25519 public keys (RFC 8032 section 5.1.3) and their
// birational map to the Montgomery u-coordinate used by X25519. Works on
// public values only, so it is variable-time by design.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

// True when the 32 bytes are the encoding of a point of the curve: y below the
// field prime, x recoverable, and no sign bit on x = 0.
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> encoded) noexcept;

// u = (1 + y) / (1 - y) of a point that decodes; nullopt when it does not.
// The identity (y = 1) maps to u = 0.
std::optional<Key32> edwards_to_montgomery_u(std::span<const std::uint8_t, 32> encoded) noexcept;

}  // namespace nimbrel::crypto
