// Ed25519 over a signer's 32-byte seed: signing, and the two verification modes.
// Strict refuses small-order keys and R points and non-canonical encodings;
// plain accepts every signature for which [S]B = R + [k]A holds. Verification
// answers true or false and never throws.
#pragma once

#include <cstdint>
#include <span>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

using Signature = std::array<std::uint8_t, kSignatureLen>;

// The public key (node id) of a seed, as RFC 8032 derives it.
PublicKey public_key_from_seed(const Seed& seed) noexcept;

// Pure, deterministic Ed25519 of the message.
Signature sign_bytes(const Seed& seed, std::span<const std::uint8_t> message) noexcept;

bool verify_strict(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) noexcept;

bool verify_plain(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) noexcept;

}  // namespace nimbrel::crypto
