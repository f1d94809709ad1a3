// ChaCha20-Poly1305 (IETF, 12-byte nonce, no associated data) under a 32-byte
// key: sealed bytes are nonce || ciphertext || tag, with a fresh random nonce
// for every sealing. Also the random source of content keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

// The cipher's one failure text: it tells nothing about the cause.
inline constexpr const char* kCipherFailure = "authentication failed";

Cek random_cek();

// Fills the buffer from the process's secure random source.
void random_fill(std::span<std::uint8_t> out) noexcept;

// Throws "encrypt: {}" only for a plaintext beyond the cipher's limit.
Bytes encrypt_bytes_with_cek(std::span<const std::uint8_t> plaintext, const Key32& key);

// Throws "encrypted payload too short" below 28 bytes, "decrypt: {}" when the
// tag does not authenticate.
Bytes decrypt_bytes_with_cek(std::span<const std::uint8_t> sealed, const Key32& key);

// Sealing of one 32-byte key into a 60-byte wrapped form, and its opening
// (nullopt when the tag does not authenticate). The caller checks the length.
WrappedKeyBytes seal_key(const Key32& secret, const Key32& key) noexcept;
std::optional<Key32> open_key(std::span<const std::uint8_t, kWrappedKeyLen> wrapped, const Key32& key) noexcept;

}  // namespace nimbrel::crypto
