/*
 * Wraps libsodium's memory clearing and the BLAKE3 hasher, in plain and key-derivation mode,
 * behind span-based calls with 32-byte results.
 */
#include "nimbrel/crypto/hash.hpp"

#include <blake3.h>
#include <sodium.h>

namespace nimbrel::crypto {

// sodium_memzero is not optimised away, as a plain memset on a buffer about to die may be.
void wipe(std::span<std::uint8_t> bytes) noexcept { sodium_memzero(bytes.data(), bytes.size()); }

Key32 blake3_hash(std::span<const std::uint8_t> bytes) noexcept {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    Key32 out;
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

Key32 blake3_derive_key(const char* context, std::initializer_list<std::span<const std::uint8_t>> parts) noexcept {
    blake3_hasher h;
    blake3_hasher_init_derive_key(&h, context);
    // Only the joined bytes count: parts "ab", "c" give the same key as "a", "bc".
    for (auto part : parts) blake3_hasher_update(&h, part.data(), part.size());
    Key32 out;
    blake3_hasher_finalize(&h, out.data(), out.size());
    // The hasher's chaining values carry key material.
    sodium_memzero(&h, sizeof h);
    return out;
}

}  // namespace nimbrel::crypto
