#include "nimbrel/crypto/key_agreement.hpp"

#include <sodium.h>

#include <cstring>

#include "nimbrel/crypto/edwards.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::crypto {

Key32 ed25519_seed_to_x25519_private(const Seed& seed) noexcept {
    std::uint8_t h[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(h, seed.data(), seed.size());
    Key32 out;
    std::memcpy(out.data(), h, out.size());
    sodium_memzero(h, sizeof h);
    return out;
}

Key32 ed25519_pubkey_to_x25519_public(std::span<const std::uint8_t, 32> public_key) {
    auto u = edwards_to_montgomery_u(public_key);
    if (!u) throw Error("invalid ed25519 public key: signature error");
    return *u;
}

Agreement derive_shared_key(const Seed& own_seed, std::span<const std::uint8_t, 32> other_public,
                            const char* context, Key32& out) {
    const Key32 u = ed25519_pubkey_to_x25519_public(other_public);
    Key32 x = ed25519_seed_to_x25519_private(own_seed);
    Wiped wipe_x(x);
    Key32 shared;
    Wiped wipe_shared(shared);
    // libsodium refuses small-order inputs and all-zero results.
    if (crypto_scalarmult_curve25519(shared.data(), x.data(), u.data()) != 0) {
        out.fill(0);
        return Agreement::LowOrder;
    }
    out = blake3_derive_key(context, {shared});
    return Agreement::Ok;
}

}  // namespace nimbrel::crypto
