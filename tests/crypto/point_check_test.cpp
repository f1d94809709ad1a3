// The lenient point check of node ids against the library's strict one, and
// the two encodings only the lenient one takes: y at or above p, and a sign
// bit on x = 0.
#include "nimbrel/crypto/point_check.hpp"

#include <array>
#include <random>

#include <gtest/gtest.h>
#include <sodium.h>

#include "nimbrel/crypto/edwards.hpp"

namespace nimbrel::crypto {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

TEST(PointCheck, AgreesWithTheLibraryOnRealAndRandomKeys) {
    ASSERT_GE(sodium_init(), 0);
    for (int i = 0; i < 64; ++i) {
        Bytes32 pk;
        unsigned char sk[64];
        crypto_sign_keypair(pk.data(), sk);
        EXPECT_TRUE(is_valid_ed25519_public_key(pk));
    }
    std::mt19937_64 rng(7);
    int accepted = 0;
    for (int i = 0; i < 400; ++i) {
        Bytes32 bytes;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        const bool ours = is_valid_ed25519_public_key(bytes);
        // The library is stricter (no small order, canonical, main subgroup),
        // so whatever it accepts must be a point for us, and about half of
        // all y coordinates are.
        if (crypto_core_ed25519_is_valid_point(bytes.data())) {
            EXPECT_TRUE(ours);
        }
        unsigned char x25519[32];
        if (!ours) {
            EXPECT_NE(crypto_sign_ed25519_pk_to_curve25519(x25519, bytes.data()), 0);
        }
        // Below p and without a sign bit the two readings are one.
        bytes[31] &= 0x3f;
        EXPECT_EQ(is_valid_ed25519_public_key(bytes), ed25519_point_decodes(bytes));
        accepted += ours;
    }
    EXPECT_GT(accepted, 150);
    EXPECT_LT(accepted, 250);
}

TEST(PointCheck, ReducesYAndIgnoresTheSignOfXZero) {
    // y = 1 is the neutral point (x = 0); p + 1 encodes the same y, and the
    // sign bit on x = 0 names the same point again.
    Bytes32 one{};
    one[0] = 1;
    Bytes32 p_plus_one;
    p_plus_one.fill(0xff);
    p_plus_one[0] = 0xee;
    p_plus_one[31] = 0x7f;
    Bytes32 one_signed = one;
    one_signed[31] |= 0x80;
    for (const auto& key : {one, p_plus_one, one_signed}) EXPECT_TRUE(is_valid_ed25519_public_key(key));
    EXPECT_TRUE(ed25519_point_decodes(one));
    EXPECT_FALSE(ed25519_point_decodes(p_plus_one));
    EXPECT_FALSE(ed25519_point_decodes(one_signed));
    // Every y from p up reads as y - p, a point exactly when y - p is one.
    for (std::uint8_t low = 0; low < 19; ++low) {
        Bytes32 high;
        high.fill(0xff);
        high[0] = static_cast<std::uint8_t>(0xed + low);
        high[31] = 0x7f;
        Bytes32 reduced{};
        reduced[0] = low;
        EXPECT_EQ(is_valid_ed25519_public_key(high), is_valid_ed25519_public_key(reduced)) << int(low);
    }
}

}  // namespace
}  // namespace nimbrel::crypto
