// Strict verification is libsodium's; plain verification is Nettle's, which
// checks the equation without the small-order refusals.
#include "nimbrel/crypto/signature.hpp"

#include <nettle/eddsa.h>
#include <sodium.h>

#include <cstring>

#include "nimbrel/crypto/edwards.hpp"

namespace nimbrel::crypto {
namespace {

// A signer usually signs many records in a row with the same seed; keeping its
// expanded key per thread saves the base-point multiplication of each
// derivation. The entry is wiped when the thread ends or the seed changes.
struct ExpandedKeyCache {
    bool valid = false;
    Seed seed{};
    std::uint8_t secret[crypto_sign_SECRETKEYBYTES]{};
    ~ExpandedKeyCache() {
        sodium_memzero(seed.data(), seed.size());
        sodium_memzero(secret, sizeof secret);
    }
};

const std::uint8_t* expanded_secret(const Seed& seed) noexcept {
    thread_local ExpandedKeyCache cache;
    if (!cache.valid || sodium_memcmp(cache.seed.data(), seed.data(), seed.size()) != 0) {
        std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
        crypto_sign_seed_keypair(pk, cache.secret, seed.data());
        cache.seed = seed;
        cache.valid = true;
    }
    return cache.secret;
}

}  // namespace

PublicKey public_key_from_seed(const Seed& seed) noexcept {
    PublicKey pk;
    std::memcpy(pk.data(), expanded_secret(seed) + 32, pk.size());
    return pk;
}

Signature sign_bytes(const Seed& seed, std::span<const std::uint8_t> message) noexcept {
    Signature sig;
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_secret(seed));
    return sig;
}

bool verify_strict(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) noexcept {
    if (signature.size() != kSignatureLen) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

bool verify_plain(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) noexcept {
    if (signature.size() != kSignatureLen) return false;
    // Nettle compares points, not encodings; an A or R that is not the
    // canonical encoding of a curve point never verifies here.
    if (!ed25519_point_decodes(public_key) || !ed25519_point_decodes(signature.first<32>())) return false;
    return ed25519_sha512_verify(public_key.data(), message.size(), message.data(), signature.data()) == 1;
}

}  // namespace nimbrel::crypto
