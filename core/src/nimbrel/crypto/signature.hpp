// Ed25519 over a signer's 32-byte seed: signing, and the two verification modes.
// Strict refuses small-order keys and R points and non-canonical encodings;
// plain accepts every signature for which [S]B = R + [k]A holds. Verification
// answers true or false and never throws.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

using Signature = std::array<std::uint8_t, kSignatureLen>;

// An identity's signing key: the seed expanded once into libsodium's secret
// key (seed and public key), held in one place and wiped when dropped, so that
// nothing of an identity outlives the object that holds it (an identity switch
// drops the old key with its holder). Move-only; a moved-from key is empty.
class SigningKey {
public:
    explicit SigningKey(const Seed& seed) noexcept;
    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&& other) noexcept;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey();

    PublicKey public_key() const noexcept;
    Signature sign(std::span<const std::uint8_t> message) const noexcept;

private:
    std::array<std::uint8_t, 64> secret_{};
};

// The public key (node id) of a seed, as RFC 8032 derives it. Nothing of the
// expanded key stays behind.
PublicKey public_key_from_seed(const Seed& seed) noexcept;

// Pure, deterministic Ed25519 of the message. The seed form expands the key
// for this one call and wipes it; a signer of many records holds a SigningKey.
Signature sign_bytes(const Seed& seed, std::span<const std::uint8_t> message) noexcept;
Signature sign_bytes(const SigningKey& key, std::span<const std::uint8_t> message) noexcept;

bool verify_strict(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) noexcept;

bool verify_plain(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) noexcept;

}  // namespace nimbrel::crypto
