// Keys and hostile public keys shared by the crypto tests.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/util/hex.hpp"

namespace fixtures {

using nimbrel::crypto::Key32;

inline Key32 key_of(std::uint8_t fill) {
    Key32 k;
    k.fill(fill);
    return k;
}

inline Key32 hex32(std::string_view hex) { return *nimbrel::util::hex_decode_array<32>(hex); }

struct Identity {
    Key32 seed;
    Key32 id;
};

inline Identity identity(std::uint8_t fill) {
    Identity i{key_of(fill), {}};
    i.id = nimbrel::crypto::public_key_from_seed(i.seed);
    return i;
}

// y = 2 has no x on the curve.
inline const Key32 kOffCurve = hex32("0200000000000000000000000000000000000000000000000000000000000000");
// The neutral element (order 1) and a point of order 8.
inline const Key32 kIdentityPoint = hex32("0100000000000000000000000000000000000000000000000000000000000000");
inline const Key32 kOrder8Point = hex32("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
// y = p + 1: a non-canonical encoding of the neutral element.
inline const Key32 kNonCanonicalY = hex32("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");

// A signature that holds for any message under the neutral element as public
// key: R = [S]B, so [S]B = R + [k]A for every k.
inline std::array<std::uint8_t, 64> forged_for_identity_key() {
    std::array<std::uint8_t, 64> sig{};
    std::uint8_t s[32];
    crypto_core_ed25519_scalar_random(s);
    crypto_scalarmult_ed25519_base_noclamp(sig.data(), s);
    std::copy(s, s + 32, sig.begin() + 32);
    return sig;
}

}  // namespace fixtures
