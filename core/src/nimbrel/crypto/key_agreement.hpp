// Ed25519 keys used for X25519 key agreement, and the one-use symmetric key
// derived from the shared secret with a BLAKE3 context.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

inline constexpr const char* kCekWrapContext = "nimbrel/cek-wrap/v1";
inline constexpr const char* kGroupCekWrapContext = "nimbrel/group-cek-wrap/v1";
inline constexpr const char* kGroupKeyWrapContext = "nimbrel/group-key-wrap/v1";
inline constexpr const char* kPrivateReactionContext = "nimbrel/private-reaction/v1";
inline constexpr const char* kSlotContext = "nimbrel/slot/v1";

// First half of SHA-512(seed), unclamped (X25519 clamps when it multiplies).
Key32 ed25519_seed_to_x25519_private(const Seed& seed) noexcept;

// The Montgomery u-coordinate of an Ed25519 public key. Throws
// "invalid ed25519 public key: signature error" when it is not a curve point.
Key32 ed25519_pubkey_to_x25519_public(std::span<const std::uint8_t, 32> public_key);

// Outcome of a key agreement that did not throw.
enum class Agreement { Ok, LowOrder };

// X25519 of the seed with the other party's key, then key derivation with the
// context. Throws the invalid-key error for a key that is not a curve point;
// returns LowOrder (and a zero key) when the shared secret is all zeros, which
// happens exactly for small-order keys that would make the key public.
Agreement derive_shared_key(const Seed& own_seed, std::span<const std::uint8_t, 32> other_public,
                            const char* context, Key32& out);

// The key agreements of one own seed, each other key's X25519 done once and
// kept: keys of several contexts for one other key (a member's wrapped group
// seed and the content key of the post that hands it over) then cost one
// scalar multiplication. Gives what derive_shared_key gives for the seed.
// Holds secrets and wipes them when destroyed; one thread at a time.
class KeyAgreements {
public:
    explicit KeyAgreements(const Seed& own_seed) noexcept;
    ~KeyAgreements();
    KeyAgreements(const KeyAgreements&) = delete;
    KeyAgreements& operator=(const KeyAgreements&) = delete;

    // derive_shared_key's contract.
    Agreement derive(std::span<const std::uint8_t, 32> other_public, const char* context, Key32& out);
    // True when keys can be derived for the other key: a curve point of
    // large order.
    bool usable(std::span<const std::uint8_t, 32> other_public);

private:
    enum class Outcome { Ok, LowOrder, NotAPoint };
    struct Shared {
        Outcome outcome = Outcome::NotAPoint;
        Key32 secret{};
    };
    const Shared& agree(std::span<const std::uint8_t, 32> other_public);

    Key32 own_x_;
    std::map<Key32, Shared> shared_;
};

}  // namespace nimbrel::crypto
