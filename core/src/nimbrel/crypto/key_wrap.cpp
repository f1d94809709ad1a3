/*
 * Seals a 32-byte key under a key derived from an X25519 agreement, and opens it again from the
 * other side. Wrapping and unwrapping must use the same context and matching key pairs, or the
 * derived keys differ and the opening fails.
 */
#include "nimbrel/crypto/key_wrap.hpp"

#include "nimbrel/crypto/key_agreement.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::crypto {

WrappedKeyBytes wrap_key_for(const Seed& own_seed, std::span<const std::uint8_t, 32> other_public,
                             const char* context, const Key32& secret) {
    Key32 k;
    Wiped wipe_k(k);
    // A low-order result is turned into the same error that derive_shared_key throws for a
    // non-point, so callers handle one failure.
    if (derive_shared_key(own_seed, other_public, context, k) != Agreement::Ok) {
        throw Error("invalid ed25519 public key: signature error");
    }
    return seal_key(secret, k);
}

WrappedKeyBytes wrap_key_for(KeyAgreements& own, std::span<const std::uint8_t, 32> other_public,
                             const char* context, const Key32& secret) {
    Key32 k;
    // Set up before the derivation, so it also covers the exit by exception.
    Wiped wipe_k(k);
    if (own.derive(other_public, context, k) != Agreement::Ok) {
        throw Error("invalid ed25519 public key: signature error");
    }
    return seal_key(secret, k);
}

std::optional<Key32> unwrap_key_from(const Seed& own_seed, std::span<const std::uint8_t, 32> other_public,
                                     const char* context, std::span<const std::uint8_t, kWrappedKeyLen> wrapped) {
    Key32 k;
    Wiped wipe_k(k);
    if (derive_shared_key(own_seed, other_public, context, k) != Agreement::Ok) return std::nullopt;
    return open_key(wrapped, k);
}

}  // namespace nimbrel::crypto
