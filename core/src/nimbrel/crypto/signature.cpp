// Strict verification is libsodium's; plain verification is Nettle's, which
// checks the equation without the small-order refusals.
#include "nimbrel/crypto/signature.hpp"

#include <nettle/eddsa.h>
#include <sodium.h>

#include <cstring>

#include "nimbrel/crypto/sodium_init.hpp"

namespace nimbrel::crypto {

static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_PUBLICKEYBYTES == 32);

SigningKey::SigningKey(const Seed& seed) noexcept {
    std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(pk, secret_.data(), seed.data());
}

SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_) {
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    if (this != &other) {
        secret_ = other.secret_;
        sodium_memzero(other.secret_.data(), other.secret_.size());
    }
    return *this;
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

PublicKey SigningKey::public_key() const noexcept {
    PublicKey pk;
    std::memcpy(pk.data(), secret_.data() + 32, pk.size());
    return pk;
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const noexcept {
    Signature sig;
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return sig;
}

PublicKey public_key_from_seed(const Seed& seed) noexcept { return SigningKey(seed).public_key(); }

Signature sign_bytes(const Seed& seed, std::span<const std::uint8_t> message) noexcept {
    return SigningKey(seed).sign(message);
}

Signature sign_bytes(const SigningKey& key, std::span<const std::uint8_t> message) noexcept {
    return key.sign(message);
}

bool verify_strict(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) noexcept {
    if (signature.size() != kSignatureLen) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

bool verify_plain(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) noexcept {
    if (signature.size() != kSignatureLen) return false;
    // Nettle refuses an A or R that is not the canonical encoding of a curve
    // point by itself (the tests hold it to that), so no check of ours precedes it.
    return ed25519_sha512_verify(public_key.data(), message.size(), message.data(), signature.data()) == 1;
}

}  // namespace nimbrel::crypto
