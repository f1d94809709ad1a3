/*
 * Turns Ed25519 keys into X25519 ones, multiplies them, and hashes the shared secret with a
 * context into a symmetric key. derive_shared_key does this once for one pair, while KeyAgreements
 * keeps the own scalar and a map of shared secrets so that later derivations for the same key skip
 * the multiplication.
 */
#include "nimbrel/crypto/key_agreement.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "nimbrel/crypto/edwards.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::crypto {

Key32 ed25519_seed_to_x25519_private(const Seed& seed) noexcept {
    std::uint8_t h[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(h, seed.data(), seed.size());
    Key32 out;
    // SHA-512 gives 64 bytes; only the first 32 become the scalar, and the whole hash is cleared
    // afterwards.
    std::memcpy(out.data(), h, out.size());
    sodium_memzero(h, sizeof h);
    return out;
}

Key32 ed25519_pubkey_to_x25519_public(std::span<const std::uint8_t, 32> public_key) {
    auto u = edwards_to_montgomery_u(public_key);
    if (!u) throw Error("invalid ed25519 public key: signature error");
    return *u;
}

namespace {

// X25519 of the own private scalar with the Montgomery form of the other key.
// libsodium refuses small-order inputs and all-zero results.
bool x25519(const Key32& own_x, const Key32& u, Key32& shared) noexcept {
    return crypto_scalarmult_curve25519(shared.data(), own_x.data(), u.data()) == 0;
}

}  // namespace

Agreement derive_shared_key(const Seed& own_seed, std::span<const std::uint8_t, 32> other_public,
                            const char* context, Key32& out) {
    // Converted first, so a key that is not a point throws before any secret is computed.
    const Key32 u = ed25519_pubkey_to_x25519_public(other_public);
    Key32 x = ed25519_seed_to_x25519_private(own_seed);
    Wiped wipe_x(x);
    Key32 shared;
    Wiped wipe_shared(shared);
    if (!x25519(x, u, shared)) {
        // Zeroed so that a caller never finds an older key in out after LowOrder.
        out.fill(0);
        return Agreement::LowOrder;
    }
    out = blake3_derive_key(context, {shared});
    return Agreement::Ok;
}

KeyAgreements::KeyAgreements(const Seed& own_seed) noexcept : own_x_(ed25519_seed_to_x25519_private(own_seed)) {}

KeyAgreements::~KeyAgreements() {
    wipe(own_x_);
    // The secrets sit in map nodes, which are freed only after this body ends, so they must be
    // cleared here.
    for (auto& [other, shared] : shared_) wipe(shared.secret);
}

const KeyAgreements::Shared& KeyAgreements::agree(std::span<const std::uint8_t, 32> other_public) {
    Key32 other;
    std::copy(other_public.begin(), other_public.end(), other.begin());
    // One lookup both finds and inserts. Failed outcomes are stored too, so a bad key is not tried
    // again, and map references stay valid when later keys are added.
    auto [at, fresh] = shared_.try_emplace(other);
    Shared& s = at->second;
    if (!fresh) return s;
    const auto u = edwards_to_montgomery_u(other_public);
    if (!u) {
        s.outcome = Outcome::NotAPoint;
    } else if (!x25519(own_x_, *u, s.secret)) {
        s.secret.fill(0);
        s.outcome = Outcome::LowOrder;
    } else {
        s.outcome = Outcome::Ok;
    }
    return s;
}

Agreement KeyAgreements::derive(std::span<const std::uint8_t, 32> other_public, const char* context, Key32& out) {
    const Shared& s = agree(other_public);
    if (s.outcome == Outcome::NotAPoint) throw Error("invalid ed25519 public key: signature error");
    if (s.outcome == Outcome::LowOrder) {
        out.fill(0);
        return Agreement::LowOrder;
    }
    // The raw secret stays in the map and only a hash of it leaves, so each context gets its own
    // key from one multiplication.
    out = blake3_derive_key(context, {s.secret});
    return Agreement::Ok;
}

bool KeyAgreements::usable(std::span<const std::uint8_t, 32> other_public) {
    return agree(other_public).outcome == Outcome::Ok;
}

}  // namespace nimbrel::crypto
