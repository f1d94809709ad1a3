// Sealing under a content key, slots and private reactions: sizes, round trips
// and every error text.
#include <gtest/gtest.h>
#include <sodium.h>

#include "errors.hpp"
#include "fixtures.hpp"
#include "nimbrel/crypto/content_cipher.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/crypto/key_agreement.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/slots.hpp"
#include "nimbrel/util/base64.hpp"
#include "nimbrel/util/hex.hpp"

using namespace nimbrel::crypto;

// The sizes cover an empty input, a single byte, an odd length and one above 65536, so a length
// kept in 16 bits would show up here.
TEST(Seal, SizesAndRoundTrip) {
    const Cek k = random_cek();
    for (std::size_t n : {0u, 1u, 255u, 70000u}) {
        Bytes plain(n, 0x5a);
        const Bytes sealed = encrypt_bytes_with_cek(plain, k);
        // A sealed payload carries a 12-byte nonce and a 16-byte tag besides the text, so n = 0
        // gives 28 bytes and n = 255 gives 283.
        EXPECT_EQ(sealed.size(), n + 28);
        EXPECT_EQ(decrypt_bytes_with_cek(sealed, k), plain);
    }
    // Fresh nonce every time.
    const Bytes one = encrypt_bytes_with_cek(as_bytes("same"), k), two = encrypt_bytes_with_cek(as_bytes("same"), k);
    // Equal outputs would mean the nonce repeated under one key, which for ChaCha20-Poly1305 gives
    // away the XOR of the two texts and makes tags forgeable.
    EXPECT_NE(one, two);
    EXPECT_EQ(decrypt_bytes_with_cek(one, k), decrypt_bytes_with_cek(two, k));
}

TEST(Seal, LayoutIsIetfChaChaPolyWithNonceInFront) {
    const Cek k = fixtures::key_of(7);
    const Bytes sealed = encrypt_bytes_with_cek(as_bytes("abc"), k);
    std::uint8_t plain[3];
    // Opening with libsodium directly, not with decrypt_bytes_with_cek, pins the byte layout: a
    // change made alike in both of our halves would still pass the round trip above. Of the 31
    // sealed bytes the first 12 are the nonce and the other 19 are 3 bytes of ciphertext and the
    // tag, with no associated data. The buffer of 3 is therefore exactly filled.
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(plain, nullptr, nullptr, sealed.data() + 12,
                                                        sealed.size() - 12, nullptr, 0, sealed.data(), k.data()),
              0);
    EXPECT_EQ(std::string(plain, plain + 3), "abc");
}

TEST(Seal, OpeningErrors) {
    const Cek k = random_cek();
    // 27 bytes is one short of nonce plus tag and is refused for its length. The 28 zero bytes on
    // the next line are long enough, so they get as far as the tag check and fail there.
    EXPECT_EQ(error_of([&] { decrypt_bytes_with_cek(Bytes(27), k); }), "encrypted payload too short");
    EXPECT_EQ(error_of([&] { decrypt_bytes_with_cek(Bytes(28), k); }), "decrypt: authentication failed");
    Bytes sealed = encrypt_bytes_with_cek(as_bytes("text"), k);
    EXPECT_EQ(error_of([&] { decrypt_bytes_with_cek(sealed, random_cek()); }), "decrypt: authentication failed");
    // Index 13 lies behind the 12-byte nonce, so this flips one bit in the second ciphertext byte
    // and leaves nonce and tag as they were.
    sealed[13] ^= 1;
    EXPECT_EQ(error_of([&] { decrypt_bytes_with_cek(sealed, k); }), "decrypt: authentication failed");
}

TEST(ContentText, Base64AndUtf8Faults) {
    const Cek k = random_cek();
    EXPECT_EQ(open_text(seal_text("", k), k), "");
    EXPECT_EQ(seal_text("", k).size(), 40u);  // 4 * ceil(28 / 3)
    const std::string enc = seal_text("caf\xc3\xa9", k);
    EXPECT_EQ(open_text(enc, k), "caf\xc3\xa9");

    // Four bytes of text plus 28 make 32, which is ten groups of three and two bytes over, hence
    // one padding sign to strip.
    const std::string padded = seal_text("four", k);  // 32 sealed bytes end in "="
    std::string unpadded = padded;
    while (unpadded.back() == '=') unpadded.pop_back();
    // Without padding to strip, the next check would run on an intact text and prove nothing.
    ASSERT_NE(unpadded, padded);
    // Only the prefix is fixed here, as the rest of the message comes from the decoder.
    EXPECT_EQ(error_of([&] { open_text(unpadded, k); }).rfind("base64 decode: ", 0), 0u);
    // The text has four symbols, so its length is in order and the "$" at offset 2 is the first
    // fault.
    EXPECT_EQ(error_of([&] { open_text("ab$d", k); }), "base64 decode: invalid symbol at offset 2");

    // The bytes are sealed correctly, so decoding and decryption succeed and the UTF-8 check has
    // to refuse them. 0x61 is a valid "a" and 0xff never occurs in UTF-8, hence byte 1.
    const std::string bad_utf8 = nimbrel::util::base64_encode(encrypt_bytes_with_cek(Bytes{0x61, 0xff}, k));
    EXPECT_EQ(error_of([&] { open_text(bad_utf8, k); }), "invalid utf-8 at byte 1");
}

TEST(Slots, KeyDerivationAndSealing) {
    // Derivation "nimbrel/slot/v1" over 32 bytes of 0x44, computed with b3sum --derive-key.
    EXPECT_EQ(nimbrel::util::hex_encode(derive_slot_key(fixtures::key_of(0x44))),
              "7d81d5f7013ee3ee2747bb01f646e267c7489a27c71bd63f5132f8291fe5dc6a");
    const Key32 sk = derive_slot_key(fixtures::key_of(0x44));
    const Bytes plain(256, 3);
    const Bytes sealed = encrypt_slot(plain, sk);
    EXPECT_EQ(sealed.size(), 256u + 28);
    EXPECT_EQ(decrypt_slot(sealed, sk), plain);
    // Noise as long as a sealed slot, here 284 bytes, passes the length check and fails only at
    // the tag.
    EXPECT_EQ(error_of([&] { decrypt_slot(random_slot_noise(sealed.size()), sk); }),
              "decrypt: authentication failed");
    EXPECT_EQ(random_slot_noise(17).size(), 17u);
    EXPECT_NE(random_slot_noise(32), random_slot_noise(32));
}

TEST(PrivateReaction, RoundTripAndErrors) {
    const auto reactor = fixtures::identity(1), author = fixtures::identity(2), other = fixtures::identity(3);
    // The reactor seals with its own seed and the author's public id, and the author opens with
    // its own seed and the reactor's id. Both sides must arrive at the same key, so swapping seed
    // and id between them has to make no difference.
    const std::string enc = encrypt_private_reaction(reactor.seed, author.id, as_bytes("\xe2\x9d\xa4 nice"));
    EXPECT_EQ(decrypt_private_reaction(author.seed, reactor.id, enc), "\xe2\x9d\xa4 nice");

    const std::string wrong = "decrypt failed \xe2\x80\x94 wrong key or corrupted data";
    EXPECT_EQ(error_of([&] { decrypt_private_reaction(other.seed, reactor.id, enc); }), wrong);
    // 11 bytes cannot even hold the nonce and get the length error. The 20 bytes below hold a
    // nonce but only 8 of the 16 tag bytes, and are reported as a failed decryption, unlike in
    // decrypt_bytes_with_cek, which calls anything under 28 bytes too short.
    EXPECT_EQ(error_of([&] { decrypt_private_reaction(author.seed, reactor.id,
                                                      nimbrel::util::base64_encode(Bytes(11))); }),
              "encrypted reaction too short");
    EXPECT_EQ(error_of([&] { decrypt_private_reaction(author.seed, reactor.id,
                                                      nimbrel::util::base64_encode(Bytes(20))); }),
              wrong);
    EXPECT_EQ(error_of([&] { decrypt_private_reaction(author.seed, reactor.id, "abc"); }), "invalid length");

    // Text that opens but is not UTF-8.
    Key32 k;
    // Deriving the key with the same context as the reaction code lets the test seal a body of its
    // own choice that the author's side can open.
    ASSERT_EQ(derive_shared_key(reactor.seed, author.id, kPrivateReactionContext, k), Agreement::Ok);
    // 0xc3 starts a two-byte sequence and nothing follows it, so the fault is an incomplete
    // sequence at byte 0.
    const std::string not_text = nimbrel::util::base64_encode(encrypt_bytes_with_cek(Bytes{0xc3}, k));
    EXPECT_EQ(error_of([&] { decrypt_private_reaction(author.seed, reactor.id, not_text); }),
              "invalid utf8: incomplete utf-8 sequence at byte 0");
    // A post author whose key is not a point cannot be encrypted for.
    EXPECT_EQ(error_of([&] { encrypt_private_reaction(reactor.seed, fixtures::kOffCurve, as_bytes("x")); }),
              "invalid ed25519 public key: signature error");
}
