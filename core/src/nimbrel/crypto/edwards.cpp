// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, just enough to decide
// whether an encoding decodes and to map y to the Montgomery u-coordinate.
#include "nimbrel/crypto/edwards.hpp"

#include <array>

namespace nimbrel::crypto {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMask51 = (u64{1} << 51) - 1;

// The value is the sum of v[i] * 2^(51*i). The spare bits of each limb take up carries, so one
// value can have several limb forms; compare through fe_to_bytes, not limb by limb.
struct Fe {
    std::array<u64, 5> v{};
};

Fe fe_small(u64 x) {
    Fe r;
    r.v[0] = x;
    return r;
}

// Each load takes 8 bytes and shifts to the limb's first bit: load(6) starts at bit 48, and 48 + 3
// = 51; load(19) starts at bit 152, and 152 + 1 = 153. The last starts at byte 24, so no load
// passes byte 31.
Fe fe_from_bytes(std::span<const std::uint8_t, 32> s) {
    auto load = [&](int i) {
        u64 x = 0;
        for (int k = 7; k >= 0; --k) x = (x << 8) | s[static_cast<std::size_t>(i + k)];
        return x;
    };
    Fe r;
    r.v[0] = load(0) & kMask51;
    r.v[1] = (load(6) >> 3) & kMask51;
    r.v[2] = (load(12) >> 6) & kMask51;
    r.v[3] = (load(19) >> 1) & kMask51;
    r.v[4] = (load(24) >> 12) & kMask51;  // drops bit 255
    return r;
}

// A carry out of the top limb stands for 2^255, which equals 19 modulo p, so it returns to limb 0
// times 19. The second round spreads what that added. Limb 0 may still end slightly above 51 bits,
// and the value may still be p or more.
Fe fe_carry(Fe a) {
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) {
            a.v[static_cast<std::size_t>(i + 1)] += a.v[static_cast<std::size_t>(i)] >> 51;
            a.v[static_cast<std::size_t>(i)] &= kMask51;
        }
        a.v[0] += 19 * (a.v[4] >> 51);
        a.v[4] &= kMask51;
    }
    return a;
}

// Canonical little-endian bytes (fully reduced below p).
Key32 fe_to_bytes(Fe a) {
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < 4; ++i) {
            a.v[i + 1] += a.v[i] >> 51;
            a.v[i] &= kMask51;
        }
        a.v[0] += 19 * (a.v[4] >> 51);
        a.v[4] &= kMask51;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        a.v[i + 1] += a.v[i] >> 51;
        a.v[i] &= kMask51;
    }
    // Now a < 2^255; subtract p once if a >= p: add 19 and watch the carry out of bit 255.
    u64 q = (a.v[0] + 19) >> 51;
    q = (a.v[1] + q) >> 51;
    q = (a.v[2] + q) >> 51;
    q = (a.v[3] + q) >> 51;
    q = (a.v[4] + q) >> 51;
    // Adding 19 and dropping bit 255 below subtracts p. For a = p, a + 19 is exactly 2^255, so q
    // is 1 and the result is 0; for a = p - 1, q is 0 and nothing changes.
    a.v[0] += 19 * q;
    for (std::size_t i = 0; i < 4; ++i) {
        a.v[i + 1] += a.v[i] >> 51;
        a.v[i] &= kMask51;
    }
    a.v[4] &= kMask51;
    Key32 out{};
    u128 acc = 0;
    int bits = 0;
    std::size_t o = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        acc |= static_cast<u128>(a.v[i]) << bits;
        bits += 51;
        while (bits >= 8 && o < 32) {
            out[o++] = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    // Five limbs give 255 bits: 31 whole bytes and 7 bits left over for the last one, whose top
    // bit is therefore zero.
    if (o < 32) out[o] = static_cast<std::uint8_t>(acc);
    return out;
}

Fe fe_add(const Fe& a, const Fe& b) {
    Fe r;
    for (std::size_t i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
    return fe_carry(r);
}

// The constants are twice the limbs of p, so the value modulo p is unchanged. The limbs of b must
// not exceed them, or the unsigned subtraction wraps.
Fe fe_sub(const Fe& a, const Fe& b) {
    // a + 2p - b keeps every limb non-negative for carried inputs.
    static constexpr std::array<u64, 5> two_p = {0xfffffffffffdaULL, 0xffffffffffffeULL, 0xffffffffffffeULL,
                                                 0xffffffffffffeULL, 0xffffffffffffeULL};
    Fe r;
    for (std::size_t i = 0; i < 5; ++i) r.v[i] = a.v[i] + two_p[i] - b.v[i];
    return fe_carry(r);
}

Fe fe_mul(const Fe& a, const Fe& b) {
    // Products whose limb indexes add up to 5 or more lie at 2^255 and above, so they fold back
    // with a factor of 19. Multiplying b's limbs beforehand still fits 64 bits for carried inputs.
    const u64 b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
    u128 t[5];
    t[0] = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 + (u128)a.v[4] * b1;
    t[1] = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 +
           (u128)a.v[4] * b2;
    t[2] = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4 +
           (u128)a.v[4] * b3;
    t[3] = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] +
           (u128)a.v[4] * b4;
    t[4] = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] +
           (u128)a.v[4] * b.v[0];
    Fe r;
    u128 carry = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        t[i] += carry;
        r.v[i] = static_cast<u64>(t[i]) & kMask51;
        carry = t[i] >> 51;
    }
    r.v[0] += static_cast<u64>(carry) * 19;
    return fe_carry(r);
}

// a^e for an exponent given as 32 little-endian bytes.
Fe fe_pow(const Fe& a, const Key32& e) {
    Fe r = fe_small(1);
    // Square and multiply from the top bit down: for e = 5 (binary 101) r goes 1, a, a^2, a^5.
    // Leading zero bits only square 1. The running time depends on e, which here is one of two
    // public constants.
    for (int bit = 255; bit >= 0; --bit) {
        r = fe_mul(r, r);
        if ((e[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) r = fe_mul(r, a);
    }
    return r;
}

// Goes through the canonical bytes because p itself is also a form of zero, with limbs that are
// not zero.
bool fe_is_zero(const Fe& a) {
    const Key32 b = fe_to_bytes(a);
    std::uint8_t acc = 0;
    for (auto x : b) acc |= x;
    return acc == 0;
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }

// p - 2 and (p - 1) / 2, little-endian.
constexpr Key32 kPMinus2 = {0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr Key32 kHalfPMinus1 = {0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};

// By Fermat's little theorem a^(p-1) is 1 for a nonzero a, so a^(p-2) is its inverse.
Fe fe_invert(const Fe& a) { return fe_pow(a, kPMinus2); }  // 0 maps to 0

const Fe& curve_d() {
    // d = -121665 / 121666
    static const Fe d = fe_mul(fe_sub(fe_small(0), fe_small(121665)), fe_invert(fe_small(121666)));
    return d;
}

bool y_is_canonical(std::span<const std::uint8_t, 32> s) {
    // y < p, with the sign bit masked off: p = 2^255 - 19 is ed ff .. ff 7f.
    if ((s[31] & 0x7f) != 0x7f) return true;
    // With the top byte at its maximum, any lower byte other than ff puts y below p. If all are
    // ff, byte 0 decides: ec is p - 1 and passes, ed is p and is refused.
    for (std::size_t i = 30; i >= 1; --i)
        if (s[i] != 0xff) return true;
    return s[0] < 0xed;
}

}  // namespace

bool ed25519_point_decodes(std::span<const std::uint8_t, 32> encoded) noexcept {
    if (!y_is_canonical(encoded)) return false;
    const bool x_sign = (encoded[31] & 0x80) != 0;
    const Fe y = fe_from_bytes(encoded);
    const Fe yy = fe_mul(y, y);
    // The curve equation solved for x gives x^2 = u / v with u = y^2 - 1 and v = d*y^2 + 1. The
    // point exists when that quotient is a square; x itself is never computed.
    const Fe u = fe_sub(yy, fe_small(1));
    const Fe v = fe_add(fe_mul(curve_d(), yy), fe_small(1));
    // Happens for y = 1 and y = p - 1. It must be settled before the power below, which gives 0
    // rather than 1 for u = 0 and would refuse these valid points.
    if (fe_is_zero(u)) return !x_sign;  // x = 0 has no negative
    // u / v is a square exactly when u * v is (v is never zero on this curve).
    const Fe chi = fe_pow(fe_mul(u, v), kHalfPMinus1);
    // Euler's criterion: the power is 1 for a nonzero square and p - 1 for a non-square.
    return fe_equal(chi, fe_small(1));
}

std::optional<Key32> edwards_to_montgomery_u(std::span<const std::uint8_t, 32> encoded) noexcept {
    if (!ed25519_point_decodes(encoded)) return std::nullopt;
    const Fe y = fe_from_bytes(encoded);
    const Fe one = fe_small(1);
    // u = (1 + y) / (1 - y). The sign bit plays no part, so a point and its negative give the same
    // u. For y = 1 the divisor is 0, its inverse comes out as 0, and the result is 32 zero bytes
    // rather than nullopt.
    return fe_to_bytes(fe_mul(fe_add(one, y), fe_invert(fe_sub(one, y))));
}

}  // namespace nimbrel::crypto
