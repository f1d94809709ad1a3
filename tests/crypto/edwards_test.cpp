// Point decoding and the Edwards-to-Montgomery map agree with libsodium on real
// keys and follow the decoding rules on hostile encodings.
#include <gtest/gtest.h>
#include <sodium.h>

#include "fixtures.hpp"
#include "nimbrel/crypto/edwards.hpp"
#include "nimbrel/crypto/key_agreement.hpp"
#include "nimbrel/util/error.hpp"

using namespace nimbrel::crypto;

// Tests the decoding of Ed25519 points, their conversion to X25519 keys and the shared keys
// derived from them. Conversions are held against libsodium, and the fixtures supply encodings
// that must be refused or that decode but share nothing. derive_shared_key is run from both sides
// of a pair. It then serves as the reference for KeyAgreements, which is built from one seed and
// asked about many other keys, with outcome_of turning each result or thrown error into a string
// to compare.
TEST(Edwards, ConversionMatchesLibsodiumForGeneratedKeys) {
    for (int i = 0; i < 200; ++i) {
        Key32 pk, x;
        std::uint8_t sk[64];
        crypto_sign_keypair(pk.data(), sk);
        ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(x.data(), pk.data()), 0);
        EXPECT_EQ(ed25519_pubkey_to_x25519_public(pk), x);
    }
}

TEST(Edwards, PrivateHalfGivesTheConvertedPublicKey) {
    const auto a = fixtures::identity(7);
    const Key32 x = ed25519_seed_to_x25519_private(a.seed);
    Key32 from_private;
    // The library clamps the scalar itself, so the unclamped x still leads to the same public key.
    ASSERT_EQ(crypto_scalarmult_curve25519_base(from_private.data(), x.data()), 0);
    EXPECT_EQ(from_private, ed25519_pubkey_to_x25519_public(a.id));
    // The private key is the unclamped hash half: libsodium's clamped form differs only in clamped bits.
    std::uint8_t sk[64], clamped[32];
    Key32 pk;
    crypto_sign_seed_keypair(pk.data(), sk, a.seed.data());
    crypto_sign_ed25519_sk_to_curve25519(clamped, sk);
    // 248 clears the three lowest bits, so a first byte of 0xff becomes 0xf8.
    EXPECT_EQ(clamped[0], x[0] & 248);
    // 127 clears the top bit and 64 sets the one below it, so a last byte of 0x80 becomes 0x40.
    EXPECT_EQ(clamped[31], (x[31] & 127) | 64);
}

TEST(Edwards, DecodingRules) {
    struct Case {
        const char* name;
        Key32 encoded;
        bool decodes;
    };
    Key32 sign_on_zero_x = fixtures::kIdentityPoint;
    // The top bit of the last byte is the sign of x. With y = 1, x is 0, so the set bit asks for a
    // negative zero.
    sign_on_zero_x[31] |= 0x80;
    const Case cases[] = {
        {"generated key", fixtures::identity(1).id, true},
        {"off curve", fixtures::kOffCurve, false},
        {"neutral element", fixtures::kIdentityPoint, true},
        {"order 8", fixtures::kOrder8Point, true},
        {"y >= p", fixtures::kNonCanonicalY, false},
        {"negative zero x", sign_on_zero_x, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ed25519_point_decodes(c.encoded), c.decodes) << c.name;
}

TEST(Edwards, OffCurveKeyFailsConversionWithTheKeyError) {
    try {
        ed25519_pubkey_to_x25519_public(fixtures::kOffCurve);
        FAIL() << "no error";
    } catch (const nimbrel::Error& e) {
        EXPECT_STREQ(e.what(), "invalid ed25519 public key: signature error");
    }
    // The map u = (1 + y) / (1 - y) has a zero denominator at y = 1. The expected answer is the
    // all-zero key, not an error.
    EXPECT_EQ(ed25519_pubkey_to_x25519_public(fixtures::kIdentityPoint), Key32{});
}

TEST(Edwards, SmallOrderKeysGiveNoSharedSecret) {
    const auto a = fixtures::identity(3);
    // Left uninitialised, so the zeros expected below have to be written by the call.
    Key32 k;
    for (const auto& bad : {fixtures::kIdentityPoint, fixtures::kOrder8Point}) {
        EXPECT_EQ(derive_shared_key(a.seed, bad, kCekWrapContext, k), Agreement::LowOrder);
        EXPECT_EQ(k, Key32{});
    }
}

TEST(Edwards, BothSidesDeriveTheSameKeyPerContext) {
    const auto a = fixtures::identity(1), b = fixtures::identity(2);
    Key32 ab, ba, other;
    ASSERT_EQ(derive_shared_key(a.seed, b.id, kCekWrapContext, ab), Agreement::Ok);
    ASSERT_EQ(derive_shared_key(b.seed, a.id, kCekWrapContext, ba), Agreement::Ok);
    // Same pair of keys as ab, only the context differs, so the context must enter the derivation.
    ASSERT_EQ(derive_shared_key(a.seed, b.id, kGroupKeyWrapContext, other), Agreement::Ok);
    EXPECT_EQ(ab, ba);
    EXPECT_NE(ab, other);
}

// "ok", "low" (small order) or the error's message.
template <typename F>
std::string outcome_of(F&& agree) {
    try {
        // Every result other than Ok reads as "low", and a thrown error takes the catch below.
        return agree() == Agreement::Ok ? "ok" : "low";
    } catch (const nimbrel::Error& e) {
        return e.what();
    }
}

// The kept agreements of one seed give, for every kind of other key and
// every context, what one agreement at a time gives, also when asked again.
TEST(Edwards, KeptAgreementsGiveWhatEachAgreementGives) {
    const auto own = fixtures::identity(5), other = fixtures::identity(6);
    struct Case {
        const char* what;
        Key32 key;
        bool usable;
    };
    const Case cases[] = {
        {"a real key", other.id, true},
        {"own key", own.id, true},
        {"off the curve", fixtures::kOffCurve, false},
        {"neutral element", fixtures::kIdentityPoint, false},
        {"order 8", fixtures::kOrder8Point, false},
        {"non-canonical y", fixtures::kNonCanonicalY, false},
    };
    // One object serves both rounds, so the second round asks again about keys it has already
    // handled.
    KeyAgreements kept(own.seed);
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // usable is false both for keys that do not decode and for keys that decode but have
            // small order.
            EXPECT_EQ(kept.usable(c.key), c.usable);
            for (const char* context : {kCekWrapContext, kGroupKeyWrapContext}) {
                Key32 one{}, many{};
                // The two outputs start with different fills, so they can be equal below only if
                // the calls wrote to them.
                one.fill(1);
                many.fill(2);
                const std::string single = outcome_of([&] { return derive_shared_key(own.seed, c.key, context, one); });
                const std::string from_kept = outcome_of([&] { return kept.derive(c.key, context, many); });
                EXPECT_EQ(from_kept, single);
                EXPECT_EQ(from_kept == "ok", c.usable);
                // After a thrown error the outputs are not compared, as only a returned result
                // says what they hold.
                if (single == "ok" || single == "low") EXPECT_EQ(many, one);
            }
        }
    }
    // Both sides still meet: the other side's single agreement matches.
    Key32 mine, theirs;
    ASSERT_EQ(kept.derive(other.id, kCekWrapContext, mine), Agreement::Ok);
    ASSERT_EQ(derive_shared_key(other.seed, own.id, kCekWrapContext, theirs), Agreement::Ok);
    EXPECT_EQ(mine, theirs);
}
