// One 32-byte key (a content key or a group seed) wrapped for one other party:
// X25519 agreement of our seed with their Ed25519 key, a derived one-use key,
// then a 60-byte sealing. Both directions derive the same key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

class KeyAgreements;

// Throws "invalid ed25519 public key: signature error" when the other key is
// not a curve point, or is of small order (no secret would be shared).
WrappedKeyBytes wrap_key_for(const Seed& own_seed, std::span<const std::uint8_t, 32> other_public,
                             const char* context, const Key32& secret);
// The same with the agreements of our seed, each other key's done once.
WrappedKeyBytes wrap_key_for(KeyAgreements& own, std::span<const std::uint8_t, 32> other_public,
                             const char* context, const Key32& secret);

// Throws the invalid-key error when the other key is not a curve point;
// nullopt when the sealing does not open, including a small-order key.
std::optional<Key32> unwrap_key_from(const Seed& own_seed, std::span<const std::uint8_t, 32> other_public,
                                     const char* context, std::span<const std::uint8_t, kWrappedKeyLen> wrapped);

}  // namespace nimbrel::crypto
