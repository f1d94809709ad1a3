// Strict and plain Ed25519 verification on the fixtures that tell them apart,
// and on the faults both must refuse.
#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "fixtures.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/util/hex.hpp"

#include <nettle/eddsa.h>

using namespace nimbrel::crypto;

namespace {

std::vector<std::uint8_t> msg(std::string_view s) { return {s.begin(), s.end()}; }

// S + L: the same equation with a non-canonical scalar.
std::array<std::uint8_t, 64> with_s_plus_l(std::array<std::uint8_t, 64> sig) {
    static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned v = sig[32 + i] + L[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    return sig;
}

}  // namespace

TEST(Signature, Rfc8032TestVector1) {
    // RFC 8032 section 7.1, TEST 1 (empty message).
    const Key32 seed = fixtures::hex32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    EXPECT_EQ(nimbrel::util::hex_encode(public_key_from_seed(seed)),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const auto sig = sign_bytes(seed, {});
    EXPECT_EQ(nimbrel::util::hex_encode(sig),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
              "d25bf5f0595bbe24655141438e7a100b");
}

TEST(Signature, ModesOnFixtures) {
    const auto a = fixtures::identity(9);
    const auto m = msg("the message");
    const auto good = sign_bytes(a.seed, m);
    auto flipped = good;
    flipped[5] ^= 1;
    const auto forged = fixtures::forged_for_identity_key();

    std::vector<std::uint8_t> long_sig(good.begin(), good.end());
    long_sig.push_back(0);
    std::vector<std::uint8_t> short_sig(good.begin(), good.end() - 1);

    struct Case {
        const char* name;
        Key32 key;
        std::vector<std::uint8_t> sig;
        bool plain;
        bool strict;
    };
    const auto v = [](const auto& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    const Case cases[] = {
        {"valid", a.id, v(good), true, true},
        {"tampered", a.id, v(flipped), false, false},
        {"65 bytes", a.id, long_sig, false, false},
        {"63 bytes", a.id, short_sig, false, false},
        {"empty", a.id, {}, false, false},
        {"non-canonical S", a.id, v(with_s_plus_l(good)), false, false},
        {"off-curve key", fixtures::kOffCurve, v(good), false, false},
        {"non-canonical key", fixtures::kNonCanonicalY, v(forged), false, false},
        {"small-order key", fixtures::kIdentityPoint, v(forged), true, false},
        {"other key", fixtures::identity(10).id, v(good), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify_plain(c.key, m, c.sig), c.plain) << c.name;
        EXPECT_EQ(verify_strict(c.key, m, c.sig), c.strict) << c.name;
    }
    // The forgery holds for any message in plain mode: that is why strict exists.
    EXPECT_TRUE(verify_plain(fixtures::kIdentityPoint, msg("anything else"), forged));
}

TEST(Signature, SigningIsDeterministicAndPerSeed) {
    const auto a = fixtures::identity(1), b = fixtures::identity(2);
    const auto m = msg("x");
    EXPECT_EQ(sign_bytes(a.seed, m), sign_bytes(a.seed, m));
    // Alternating seeds must not reuse an expanded key of the other signer.
    const auto sa = sign_bytes(a.seed, m);
    const auto sb = sign_bytes(b.seed, m);
    EXPECT_TRUE(verify_strict(a.id, m, sa));
    EXPECT_TRUE(verify_strict(b.id, m, sb));
    EXPECT_EQ(public_key_from_seed(a.seed), a.id);
}

// The key object signs as the seed does, and nothing of the expanded key is
// left in its memory once it is dropped or moved from.
TEST(Signature, ASigningKeyIsWipedWhenDroppedOrMovedFrom) {
    const auto a = fixtures::identity(1);
    const auto m = msg("x");
    alignas(SigningKey) std::array<std::uint8_t, sizeof(SigningKey)> storage{};
    auto* key = new (storage.data()) SigningKey(a.seed);
    EXPECT_EQ(key->public_key(), a.id);
    EXPECT_EQ(key->sign(m), sign_bytes(a.seed, m));
    EXPECT_EQ(sign_bytes(*key, m), sign_bytes(a.seed, m));
    EXPECT_NE(storage, decltype(storage){});

    SigningKey moved(std::move(*key));
    EXPECT_EQ(storage, decltype(storage){});  // the moved-from key is empty
    EXPECT_TRUE(verify_strict(a.id, m, moved.sign(m)));
    *key = std::move(moved);
    EXPECT_EQ(key->public_key(), a.id);
    key->~SigningKey();
    EXPECT_EQ(storage, decltype(storage){});
}

// Nettle decodes A and R itself and refuses every encoding that is not the
// canonical one of a curve point, so no check of our own runs before it. Each
// case pairs a signature that verifies under the canonical encoding with the
// other encoding of the same point, as key and as R.
TEST(Signature, NettleAloneRefusesEveryNonCanonicalEncoding) {
    const Key32 identity_minus_zero = fixtures::hex32("0100000000000000000000000000000000000000000000000000000000000080");
    const Key32 order2 = fixtures::hex32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    const Key32 order2_minus_zero = fixtures::hex32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    auto nettle = [](const Key32& key, const std::vector<std::uint8_t>& m, const std::array<std::uint8_t, 64>& sig) {
        return ed25519_sha512_verify(key.data(), m.size(), m.data(), sig.data()) == 1;
    };
    const auto forged = fixtures::forged_for_identity_key();
    // A message whose k is even, so that [k]A vanishes for the point of order 2 too.
    std::vector<std::uint8_t> m;
    for (int i = 0; i < 256 && !verify_plain(order2, m, forged); ++i) m = msg("m" + std::to_string(i));
    ASSERT_TRUE(verify_plain(order2, m, forged));
    ASSERT_TRUE(verify_plain(fixtures::kIdentityPoint, m, forged));

    struct Case {
        const char* name;
        Key32 key;
        bool of_identity;  // another encoding of the neutral element
    };
    const Case keys[] = {
        {"y = p + 1", fixtures::kNonCanonicalY, true},
        {"identity with x sign set", identity_minus_zero, true},
        {"order 2 with x sign set", order2_minus_zero, false},
        {"off curve", fixtures::kOffCurve, false},
    };
    for (const auto& c : keys) {
        EXPECT_FALSE(nettle(c.key, m, forged)) << "key " << c.name;
        EXPECT_FALSE(verify_plain(c.key, m, forged)) << "key " << c.name;
    }
    // R = identity with S = 0 holds under the identity key, for any message.
    std::array<std::uint8_t, 64> zero{};
    std::copy(fixtures::kIdentityPoint.begin(), fixtures::kIdentityPoint.end(), zero.begin());
    ASSERT_TRUE(nettle(fixtures::kIdentityPoint, m, zero));
    for (const auto& c : keys) {
        if (!c.of_identity) continue;
        auto sig = zero;
        std::copy(c.key.begin(), c.key.end(), sig.begin());
        EXPECT_FALSE(nettle(fixtures::kIdentityPoint, m, sig)) << "R " << c.name;
        EXPECT_FALSE(verify_plain(fixtures::kIdentityPoint, m, sig)) << "R " << c.name;
    }
}
