// Byte types shared by the content cryptography: fixed 32-byte keys, growable
// byte buffers, and the wiping of secrets once a derived key has been used.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace nimbrel::crypto {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// An Ed25519 seed: the secret key of an identity, a posting identity or a group.
using Seed = Key32;
// A post's content key.
using Cek = Key32;
// An Ed25519 public key in its 32-byte compressed encoding (a node id, a group key).
using PublicKey = Key32;

inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kSealOverhead = kNonceLen + kTagLen;
inline constexpr std::size_t kWrappedKeyLen = kSealOverhead + 32;
inline constexpr std::size_t kSignatureLen = 64;

using WrappedKeyBytes = std::array<std::uint8_t, kWrappedKeyLen>;

// Overwrites the bytes with zeros in a way the optimiser keeps.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Scope guard that wipes a key when it goes out of scope.
class Wiped {
public:
    explicit Wiped(Key32& key) noexcept : key_(key) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { wipe(key_); }

private:
    Key32& key_;
};

}  // namespace nimbrel::crypto
