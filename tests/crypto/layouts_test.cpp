// Byte fixtures of every signed layout and digest. The digests were computed
// independently with b3sum --derive-key over the concatenated fields.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/crypto/signed_layouts.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/util/hex.hpp"

using namespace nimbrel::crypto;
using nimbrel::util::hex_encode;
using fixtures::key_of;

namespace {
// Pins the exact bytes that are signed or hashed for each kind of record, then checks the
// signatures made over them. The layout tests build the expected hex by hand from a text prefix,
// length fields, raw keys and times, so a moved or resized field shows up at once. The signature
// tests sign a record, verify it, then change one covered value at a time and expect a refusal. A
// last group uses a small-order key to tell the records verified in strict mode from the others.
std::string ascii_hex(std::string_view s) { return hex_encode(as_bytes(s)); }
// 64 hex digits, which are 32 zero bytes.
const std::string kZeros32(64, '0');
}  // namespace

TEST(Layouts, ProfileBytes) {
    const Bytes empty = profile_post_bytes("", "", std::nullopt, 0);
    // 5 bytes of prefix, two 8-byte lengths, 32 bytes of avatar and an 8-byte time: 5 + 16 + 32 +
    // 8 = 61.
    EXPECT_EQ(empty.size(), 61u);
    // The first 32 zeros are the two empty lengths. The avatar slot is filled with zeros when
    // there is none, so its width never changes.
    EXPECT_EQ(hex_encode(empty), ascii_hex("prof:") + std::string(32, '0') + kZeros32 + std::string(16, '0'));

    // The eight bytes of the time all differ, so the expected 0807060504030201 proves
    // little-endian order.
    const Bytes full = profile_post_bytes("Al", "bio!", key_of(0xab), 0x0102030405060708ULL);
    EXPECT_EQ(full.size(), 61u + 2 + 4);
    EXPECT_EQ(hex_encode(full), ascii_hex("prof:") + "0200000000000000" + ascii_hex("Al") + "0400000000000000" +
                                    ascii_hex("bio!") +
                                    "abababababababababababababababababababababababababababababababab" +
                                    "0807060504030201");
    // No avatar and an all-zero avatar sign the same bytes.
    EXPECT_EQ(profile_post_bytes("n", "b", std::nullopt, 5), profile_post_bytes("n", "b", Key32{}, 5));
}

TEST(Layouts, AnnouncementBytes) {
    const Bytes empty = announcement_bytes("", "", "", 0, std::nullopt);
    // 5 bytes of prefix, three 8-byte text lengths, an 8-byte time and a one-byte release flag: 5
    // + 32 + 1 = 38.
    EXPECT_EQ(empty.size(), 38u);
    EXPECT_EQ(hex_encode(empty), ascii_hex("annc:") + std::string(4 * 16, '0') + "00");

    const Bytes rel = announcement_bytes("release", "T", "", 7, ReleaseFields{"stable", "0.7.0", "u"});
    // Two fields read 7 here: the first is the length of "release", the later one, just before the
    // flag 01, is the time.
    EXPECT_EQ(hex_encode(rel), ascii_hex("annc:") + "0700000000000000" + ascii_hex("release") + "0100000000000000" +
                                   ascii_hex("T") + "0000000000000000" + "0700000000000000" + "01" +
                                   "0600000000000000" + ascii_hex("stable") + "0500000000000000" +
                                   ascii_hex("0.7.0") + "0100000000000000" + ascii_hex("u"));
    // The flag keeps "no release" apart from a release of empty texts.
    EXPECT_NE(announcement_bytes("", "", "", 0, std::nullopt), announcement_bytes("", "", "", 0, ReleaseFields{}));
}

TEST(Layouts, ControlBytes) {
    const Bytes del = control_delete_bytes(key_of(0x22), 0x10);
    // 12 bytes of prefix, 32 of post id and 8 of time make 52.
    EXPECT_EQ(del.size(), 52u);
    EXPECT_EQ(hex_encode(del), ascii_hex("ctrl:delete:") + hex_encode(key_of(0x22)) + "1000000000000000");

    const std::string vis = "\"Public\"";
    const Bytes v = control_visibility_bytes(key_of(0x22), vis, 0x10);
    // 9 bytes of prefix, 32 of post id and 8 of time make 49. The JSON adds its own 8, quotes
    // included, and has no length field; it is the only part whose size varies.
    EXPECT_EQ(v.size(), 49u + vis.size());
    EXPECT_EQ(hex_encode(v), ascii_hex("ctrl:vis:") + hex_encode(key_of(0x22)) + ascii_hex(vis) + "1000000000000000");
}

TEST(Layouts, ReactionAndCommentDigestsMatchB3sum) {
    // The reaction text is the four UTF-8 bytes of one emoji, hashed as they stand.
    EXPECT_EQ(hex_encode(reaction_digest(key_of(0x11), key_of(0x22), "\xf0\x9f\x91\x8d", 1700000000123ULL)),
              "6d476dbfb1890b642b70f4702b38815283e25d7b35324bf2e61cf699c3205afb");
    EXPECT_EQ(hex_encode(comment_digest(key_of(0x11), key_of(0x22), "hello", 42, std::nullopt)),
              "14e0a67858f700af62285252c0a1f4e8135887cd71dae8f27143a5d37b04c43e");
    // Differs from the call above only in the last, optional key, which must change the digest.
    EXPECT_EQ(hex_encode(comment_digest(key_of(0x11), key_of(0x22), "hello", 42, key_of(0x33))),
              "7c799f1bc1b87a0b836eab41ebf72bfd05644c486155cdfd9179b0af59750fd1");
}

TEST(RecordSignatures, RoundTripsAndWhatEachCovers) {
    const auto a = fixtures::identity(5);
    const Key32 post = key_of(0x22);

    // A deletion signature covers the bare post id and nothing else.
    const Bytes del = sign_delete(a.seed, post);
    EXPECT_EQ(del.size(), 64u);
    EXPECT_TRUE(verify_delete_signature(a.id, post, del));
    EXPECT_FALSE(verify_delete_signature(a.id, key_of(0x23), del));

    const Bytes r = sign_reaction(a.seed, a.id, post, "x", 9);
    EXPECT_TRUE(verify_reaction_signature(a.id, post, "x", 9, r));
    // The time and the reaction text are changed one at a time, so each is shown to be covered.
    EXPECT_FALSE(verify_reaction_signature(a.id, post, "x", 10, r));
    EXPECT_FALSE(verify_reaction_signature(a.id, post, "y", 9, r));

    const Bytes c = sign_comment(a.seed, a.id, post, "hi", 3, std::nullopt);
    EXPECT_TRUE(verify_comment_signature(a.id, post, "hi", 3, c, std::nullopt));
    // Adding the optional key to a comment signed without it fails, and dropping it from one
    // signed with it fails below.
    EXPECT_FALSE(verify_comment_signature(a.id, post, "hi", 3, c, key_of(1)));
    const Bytes cr = sign_comment(a.seed, a.id, post, "hi", 3, key_of(1));
    EXPECT_TRUE(verify_comment_signature(a.id, post, "hi", 3, cr, key_of(1)));
    EXPECT_FALSE(verify_comment_signature(a.id, post, "hi", 3, cr, std::nullopt));

    const Bytes p = sign_profile(a.seed, "name", "bio", std::nullopt, 77);
    EXPECT_TRUE(verify_profile(a.id, "name", "bio", std::nullopt, 77, p));
    // Passes because a missing avatar and an all-zero one are laid out as the same bytes.
    EXPECT_TRUE(verify_profile(a.id, "name", "bio", Key32{}, 77, p));
    EXPECT_FALSE(verify_profile(a.id, "name", "bio", key_of(1), 77, p));
    // "nam" and "ebio" join to the same letters as "name" and "bio". Only the length fields keep
    // the two apart.
    EXPECT_FALSE(verify_profile(a.id, "nam", "ebio", std::nullopt, 77, p));

    const ReleaseFields rel{"stable", "1.0", "https://example.invalid/x"};
    const Bytes an = sign_announcement(a.seed, "release", "t", "b", 8, rel);
    EXPECT_TRUE(verify_announcement(a.id, "release", "t", "b", 8, rel, an));
    // Without the release the flag byte and everything after it change, so the release part cannot
    // be stripped.
    EXPECT_FALSE(verify_announcement(a.id, "release", "t", "b", 8, std::nullopt, an));

    const Bytes cd = sign_control_delete(a.seed, post, 1);
    EXPECT_TRUE(verify_control_delete(a.id, post, 1, cd));
    EXPECT_FALSE(verify_control_delete(a.id, post, 2, cd));
}

TEST(RecordSignatures, ModeOfEachRecordOnASmallOrderKey) {
    // The forged signature holds for any message under the neutral element:
    // the plain-mode records accept it, the strict-mode records refuse it.
    const Key32 bad = fixtures::kIdentityPoint;
    const Key32 post = key_of(0x22);
    const auto f = fixtures::forged_for_identity_key();
    EXPECT_TRUE(verify_delete_signature(bad, post, f));
    EXPECT_TRUE(verify_reaction_signature(bad, post, "x", 1, f));
    EXPECT_TRUE(verify_comment_signature(bad, post, "x", 1, f, std::nullopt));
    EXPECT_FALSE(verify_profile(bad, "n", "b", std::nullopt, 1, f));
    EXPECT_FALSE(verify_announcement(bad, "c", "t", "b", 1, std::nullopt, f));
    EXPECT_FALSE(verify_control_delete(bad, post, 1, f));
    // Off-curve keys are refused in both modes, as false, never as an error.
    EXPECT_FALSE(verify_delete_signature(fixtures::kOffCurve, post, f));
    EXPECT_FALSE(verify_profile(fixtures::kOffCurve, "n", "b", std::nullopt, 1, f));
}

TEST(RecordSignatures, ControlVisibilityCoversTheVisibilityJson) {
    using nimbrel::types::PostVisibility;
    const auto a = fixtures::identity(5);
    const Key32 post = key_of(0x22);
    // Left at its default, which is written as "Public" in quotes; the check against hand-built
    // bytes below depends on that.
    PostVisibility pub;
    PostVisibility group;
    group.value = PostVisibility::GroupEncrypted{key_of(9), 3, Bytes(60, 1)};

    const Bytes sig = sign_control_visibility(a.seed, post, pub, 11);
    EXPECT_TRUE(verify_control_visibility(a.id, post, pub, 11, sig));
    EXPECT_FALSE(verify_control_visibility(a.id, post, group, 11, sig));
    EXPECT_FALSE(verify_control_visibility(a.id, post, pub, 12, sig));
    // Rebuilds the signed bytes from the literal JSON, which ties the signature to that exact text
    // and to strict verification.
    EXPECT_TRUE(verify_strict(a.id, control_visibility_bytes(post, "\"Public\"", 11), sig));

    const auto forged = fixtures::forged_for_identity_key();
    // This record belongs with the strict ones: the signature that fits any message under the
    // neutral element is refused.
    EXPECT_FALSE(verify_control_visibility(fixtures::kIdentityPoint, post, pub, 11, forged));
}
