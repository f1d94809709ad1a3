// Group keys: posts for a group, the seed wrapped per member, and the errors.
#include <gtest/gtest.h>

#include "errors.hpp"
#include "fixtures.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/signature.hpp"

using namespace nimbrel::crypto;

// Tests group keys from creation to rotation. A post is sealed under a content key, which is
// wrapped for the group key pair, and the group seed is in turn wrapped by an admin for each
// member. Reading goes the other way: a member opens the seed with their own seed and the admin's
// public key, then opens posts with the group's seed and public key. The failing cases pin the
// exact error texts through error_of.
TEST(GroupKey, KeypairAndId) {
    const auto g = generate_group_keypair();
    EXPECT_EQ(public_key_from_seed(g.seed), g.public_key);
    EXPECT_EQ(compute_group_id(g.public_key), blake3_hash(g.public_key));
    EXPECT_NE(generate_group_keypair().seed, g.seed);
}

TEST(GroupKey, PostRoundTripNeedsOnlyTheGroupKey) {
    const auto g = generate_group_keypair();
    const auto enc = encrypt_post_for_group("for the circle", g.seed, g.public_key);
    // Sealing adds 28 bytes, so a 32-byte content key wraps to 60.
    EXPECT_EQ(enc.wrapped_cek.size(), 60u);
    EXPECT_EQ(decrypt_group_post(enc.content, g.seed, g.public_key, enc.wrapped_cek), "for the circle");

    const Cek cek = random_cek();
    const auto with = encrypt_post_for_group_with_cek("x", cek, g.seed, g.public_key);
    // The caller's own content key comes back, so the function wraps the key it was given and does
    // not draw a new one.
    EXPECT_EQ(unwrap_group_cek(g.seed, g.public_key, with.wrapped_cek), cek);
}

TEST(GroupKey, GroupCekErrors) {
    const auto g = generate_group_keypair(), other = generate_group_keypair();
    const auto enc = encrypt_post_for_group("x", g.seed, g.public_key);
    // One byte short and one byte long: both sides of the only accepted length.
    for (std::size_t n : {59u, 61u}) {
        Bytes w(n);
        // The buffer holds only zeros, yet the error names the length, so the length is checked
        // before any opening.
        EXPECT_EQ(error_of([&] { unwrap_group_cek(g.seed, g.public_key, w); }),
                  "invalid wrapped_cek length: expected 60, got " + std::to_string(n));
    }
    EXPECT_EQ(error_of([&] { unwrap_group_cek(other.seed, other.public_key, enc.wrapped_cek); }),
              "unwrap CEK: authentication failed");
    // rfind from position 0 returns 0 only when the message starts with this prefix, so the rest
    // of the decoder's text stays free to change.
    EXPECT_EQ(error_of([&] { decrypt_group_post("not base64!", g.seed, g.public_key, enc.wrapped_cek); })
                  .rfind("base64 decode: ", 0),
              0u);
}

TEST(GroupKey, MemberWrapping) {
    const auto admin = fixtures::identity(1), member = fixtures::identity(2), outsider = fixtures::identity(3);
    const auto g = generate_group_keypair();
    const Bytes w = wrap_group_key_for_member(admin.seed, member.id, g.seed);
    EXPECT_EQ(w.size(), 60u);
    // The admin wrapped with the admin seed and the member's public key; the member uses the
    // opposite halves and reaches the same wrapping key.
    EXPECT_EQ(unwrap_group_key(member.seed, admin.id, w), g.seed);

    // The outsider's seed and the admin's key agree on a different secret, so the seal does not
    // open.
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

TEST(GroupKey, RotationReachesTheRemainingMembersOnly) {
    const auto admin = fixtures::identity(1), m1 = fixtures::identity(2), m2 = fixtures::identity(3),
               removed = fixtures::identity(4);
    // The second argument is the epoch being left, and member_keys follows the order of this list,
    // so removed sits at index 2.
    const auto first = rotate_group_key(admin.seed, 0, std::vector<Key32>{m1.id, m2.id, removed.id});
    const Key32 group_id = compute_group_id(first.public_key);

    // Removal is done by leaving the member out of the list passed to the next rotation.
    const auto next = rotate_group_key(admin.seed, 1, std::vector<Key32>{m1.id, m2.id});
    EXPECT_EQ(next.epoch, 2u);
    EXPECT_NE(next.seed, first.seed);
    EXPECT_EQ(public_key_from_seed(next.seed), next.public_key);
    ASSERT_EQ(next.member_keys.size(), 2u);
    EXPECT_EQ(next.member_keys[0].member, m1.id);
    EXPECT_EQ(next.member_keys[1].member, m2.id);
    // Pairs each new entry with the identity that should open it, relying on the order checked
    // just above.
    for (const auto& [mk, who] : {std::pair{next.member_keys[0], m1}, std::pair{next.member_keys[1], m2}}) {
        EXPECT_EQ(mk.epoch, 2u);
        EXPECT_EQ(mk.wrapped_group_key.size(), 60u);
        EXPECT_EQ(unwrap_group_key(who.seed, admin.id, mk.wrapped_group_key), next.seed);
    }
    // The removed member holds only the old epoch's wrapping: it opens the old
    // seed, and no new wrapping opens for it.
    EXPECT_EQ(unwrap_group_key(removed.seed, admin.id, first.member_keys[2].wrapped_group_key), first.seed);
    for (const auto& mk : next.member_keys) {
        EXPECT_EQ(error_of([&] { unwrap_group_key(removed.seed, admin.id, mk.wrapped_group_key); }),
                  "unwrap group key: authentication failed");
    }
    // A post for the new epoch is closed to the old seed.
    const auto post = encrypt_post_for_group("after removal", next.seed, next.public_key);
    // The old seed fails already at the wrapped content key, before the content itself is opened.
    EXPECT_EQ(error_of([&] { decrypt_group_post(post.content, first.seed, first.public_key, post.wrapped_cek); }),
              "unwrap CEK: authentication failed");
    EXPECT_EQ(decrypt_group_post(post.content, next.seed, next.public_key, post.wrapped_cek), "after removal");
    // The id the caller keeps is the first key's; rotation does not recompute it.
    EXPECT_NE(compute_group_id(next.public_key), group_id);
}

TEST(GroupKey, RotationEdgeCases) {
    const auto admin = fixtures::identity(1);
    // A group with no members still gets a new key, and its epoch moves from 7 to 8.
    const auto empty = rotate_group_key(admin.seed, 7, {});
    EXPECT_EQ(empty.epoch, 8u);
    EXPECT_TRUE(empty.member_keys.empty());
    EXPECT_EQ(error_of([&] {
                  // The first key is good and the second is not: one bad member key fails the
                  // whole rotation, and no partial result is returned.
                  rotate_group_key(admin.seed, 1, std::vector<Key32>{fixtures::identity(2).id, fixtures::kOffCurve});
              }),
              "invalid ed25519 public key: signature error");
}
