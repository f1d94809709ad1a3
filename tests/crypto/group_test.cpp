// Group keys: posts for a group, the seed wrapped per member, and the errors.
#include <gtest/gtest.h>

#include "errors.hpp"
#include "fixtures.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/signature.hpp"

using namespace nimbrel::crypto;

TEST(GroupKey, KeypairAndId) {
    const auto g = generate_group_keypair();
    EXPECT_EQ(public_key_from_seed(g.seed), g.public_key);
    EXPECT_EQ(compute_group_id(g.public_key), blake3_hash(g.public_key));
    EXPECT_NE(generate_group_keypair().seed, g.seed);
}

TEST(GroupKey, PostRoundTripNeedsOnlyTheGroupKey) {
    const auto g = generate_group_keypair();
    const auto enc = encrypt_post_for_group("for the circle", g.seed, g.public_key);
    EXPECT_EQ(enc.wrapped_cek.size(), 60u);
    EXPECT_EQ(decrypt_group_post(enc.content, g.seed, g.public_key, enc.wrapped_cek), "for the circle");

    const Cek cek = random_cek();
    const auto with = encrypt_post_for_group_with_cek("x", cek, g.seed, g.public_key);
    EXPECT_EQ(unwrap_group_cek(g.seed, g.public_key, with.wrapped_cek), cek);
}

TEST(GroupKey, GroupCekErrors) {
    const auto g = generate_group_keypair(), other = generate_group_keypair();
    const auto enc = encrypt_post_for_group("x", g.seed, g.public_key);
    for (std::size_t n : {59u, 61u}) {
        Bytes w(n);
        EXPECT_EQ(error_of([&] { unwrap_group_cek(g.seed, g.public_key, w); }),
                  "invalid wrapped_cek length: expected 60, got " + std::to_string(n));
    }
    EXPECT_EQ(error_of([&] { unwrap_group_cek(other.seed, other.public_key, enc.wrapped_cek); }),
              "unwrap CEK: authentication failed");
    EXPECT_EQ(error_of([&] { decrypt_group_post("not base64!", g.seed, g.public_key, enc.wrapped_cek); })
                  .rfind("base64 decode: ", 0),
              0u);
}

TEST(GroupKey, MemberWrapping) {
    const auto admin = fixtures::identity(1), member = fixtures::identity(2), outsider = fixtures::identity(3);
    const auto g = generate_group_keypair();
    const Bytes w = wrap_group_key_for_member(admin.seed, member.id, g.seed);
    EXPECT_EQ(w.size(), 60u);
    EXPECT_EQ(unwrap_group_key(member.seed, admin.id, w), g.seed);

    EXPECT_EQ(error_of([&] { unwrap_group_key(outsider.seed, admin.id, w); }),
              "unwrap group key: authentication failed");
    EXPECT_EQ(error_of([&] { unwrap_group_key(member.seed, admin.id, Bytes(59)); }),
              "invalid wrapped group key length: expected 60, got 59");
    EXPECT_EQ(error_of([&] { wrap_group_key_for_member(admin.seed, fixtures::kOffCurve, g.seed); }),
              "invalid ed25519 public key: signature error");
    // A small-order member key would share a public secret: refused.
    EXPECT_EQ(error_of([&] { wrap_group_key_for_member(admin.seed, fixtures::kOrder8Point, g.seed); }),
              "invalid ed25519 public key: signature error");
    // A small-order admin key on the reading side never opens a wrapped key.
    EXPECT_EQ(error_of([&] { unwrap_group_key(member.seed, fixtures::kIdentityPoint, w); }),
              "unwrap group key: authentication failed");
}
