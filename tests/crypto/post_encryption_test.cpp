// Posts encrypted for recipients and re-encrypted by their author: entry order,
// the author's own entry, round trips, and every error text.
#include <gtest/gtest.h>

#include "errors.hpp"
#include "fixtures.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/util/base64.hpp"

using namespace nimbrel::crypto;
using nimbrel::types::NodeId;
using nimbrel::types::WrappedKey;

namespace {

// Tests posts encrypted for a list of readers. encrypt_post seals the text under a content key and
// wraps that key once per entry, and a reader finds their entry by id and opens it with their own
// seed and the author's public key. ids and recipients_of turn identities and entries into plain
// id lists, so that order and repeats can be compared directly. The last test changes the readers
// of a post in two ways: with new content, or with new entries for the old content.
std::vector<NodeId> ids(std::initializer_list<fixtures::Identity> list) {
    std::vector<NodeId> out;
    for (const auto& i : list) out.push_back(i.id);
    return out;
}

std::vector<NodeId> recipients_of(const std::vector<WrappedKey>& keys) {
    std::vector<NodeId> out;
    for (const auto& k : keys) out.push_back(k.recipient);
    return out;
}

const auto author = fixtures::identity(0xa0);
const auto A = fixtures::identity(0xa1);
const auto B = fixtures::identity(0xa2);
const auto C = fixtures::identity(0xa3);

}  // namespace

TEST(PostEncryption, EntryOrderAndTheAuthorsEntry) {
    // Even with no recipients the author gets an entry, without which they could not read or
    // re-encrypt their own post.
    const auto none = encrypt_post("x", author.seed, author.id, {});
    EXPECT_EQ(recipients_of(none.recipients), ids({author}));

    const auto repeated = encrypt_post("x", author.seed, author.id, ids({A, B, A}));
    // Repeats are kept in place, and the author is added at the end when absent from the list.
    EXPECT_EQ(recipients_of(repeated.recipients), ids({A, B, A, author}));
    for (const auto& k : repeated.recipients) EXPECT_EQ(k.wrapped_cek.size(), 60u);

    const auto listed = encrypt_post("x", author.seed, author.id, ids({A, author, B}));
    // An author who is already listed keeps that place and gets no second entry.
    EXPECT_EQ(recipients_of(listed.recipients), ids({A, author, B}));
}

TEST(PostEncryption, EveryRecipientReadsAndOthersGetNone) {
    const std::string text = "only for friends \xe2\x9c\x93";
    const auto enc = encrypt_post(text, author.seed, author.id, ids({A, B}));
    for (const auto& r : {A, B, author}) {
        EXPECT_EQ(decrypt_post(enc.content, r.seed, r.id, author.id, enc.recipients), text);
    }
    // A reader without an entry gets nullopt and no error, so "not for me" stays distinct from a
    // failed opening.
    EXPECT_EQ(decrypt_post(enc.content, C.seed, C.id, author.id, enc.recipients), std::nullopt);
    EXPECT_EQ(unwrap_cek_for_recipient(C.seed, C.id, author.id, enc.recipients), std::nullopt);

    const auto empty = encrypt_post("", author.seed, author.id, {});
    // An empty text comes back as an empty string, which is not the same as nullopt.
    EXPECT_EQ(decrypt_post(empty.content, author.seed, author.id, author.id, empty.recipients), "");
}

TEST(PostEncryption, FirstEntryForTheReaderIsUsed) {
    const Cek cek = random_cek();
    auto keys = wrap_cek_for_recipients(cek, author.seed, author.id, ids({A, B, A}));
    EXPECT_EQ(unwrap_cek_for_recipient(A.seed, A.id, author.id, keys), cek);
    keys[0].wrapped_cek[20] ^= 1;  // spoil the first A entry: the second is not tried
    EXPECT_EQ(error_of([&] { unwrap_cek_for_recipient(A.seed, A.id, author.id, keys); }),
              "unwrap CEK: authentication failed");
}

TEST(PostEncryption, ErrorTexts) {
    // The bad key stands between two good ones: the whole call fails and does not skip it.
    EXPECT_EQ(error_of([&] { encrypt_post("x", author.seed, author.id, std::vector<NodeId>{A.id, fixtures::kOffCurve, B.id}); }),
              "invalid ed25519 public key: signature error");
    EXPECT_EQ(error_of([&] { encrypt_post("x", author.seed, author.id, std::vector<NodeId>{fixtures::kIdentityPoint}); }),
              "invalid ed25519 public key: signature error");

    auto enc = encrypt_post("x", author.seed, author.id, ids({A}));
    // Only the entry's length is changed, and the error reports the length it found.
    for (std::size_t n : {59u, 61u}) {
        auto keys = enc.recipients;
        keys[0].wrapped_cek.resize(n);
        EXPECT_EQ(error_of([&] { decrypt_post(enc.content, A.seed, A.id, author.id, keys); }),
                  "invalid wrapped_cek length: expected 60, got " + std::to_string(n));
    }
    // The wrong author: the agreement gives another key.
    EXPECT_EQ(error_of([&] { decrypt_post(enc.content, A.seed, A.id, B.id, enc.recipients); }),
              "unwrap CEK: authentication failed");
    // An author key of small order shares nothing: refused like a failed opening.
    std::vector<WrappedKey> forged = {WrappedKey{A.id, std::vector<std::uint8_t>(60, 0)}};
    // The entry has the right length of 60, so it passes the length check and the refusal comes
    // from the author's key.
    EXPECT_EQ(error_of([&] { decrypt_post(enc.content, A.seed, A.id, fixtures::kIdentityPoint, forged); }),
              "unwrap CEK: authentication failed");
    // An author key that is not a point at all gives the key error, unlike the small-order key
    // above.
    EXPECT_EQ(error_of([&] { decrypt_post(enc.content, A.seed, A.id, fixtures::kOffCurve, enc.recipients); }),
              "invalid ed25519 public key: signature error");

    std::string unpadded = enc.content;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    // 29 is two more than a multiple of three, so base64 ends in a single "=". The check makes
    // sure something was really stripped.
    ASSERT_NE(unpadded, enc.content);  // 29 sealed bytes end in "="
    EXPECT_EQ(error_of([&] { decrypt_post(unpadded, A.seed, A.id, author.id, enc.recipients); })
                  .rfind("base64 decode: ", 0),
              0u);
    // "AAAA" is valid base64 for 3 bytes, fewer than the 28 that sealing adds even to an empty
    // text.
    EXPECT_EQ(error_of([&] { decrypt_post("AAAA", A.seed, A.id, author.id, enc.recipients); }),
              "encrypted payload too short");
    EXPECT_EQ(error_of([&] {
                  // Exactly 28 bytes is the smallest payload that passes the length check, so
                  // zeros of that size get as far as authentication.
                  decrypt_post(nimbrel::util::base64_encode(Bytes(28)), A.seed, A.id, author.id, enc.recipients);
              }),
              "decrypt: authentication failed");
}

TEST(PostEncryption, ReEncryptAndRewrap) {
    const auto enc = encrypt_post("secret", author.seed, author.id, ids({A, B}));

    // The author opens the old content through their own entry, then seals it again for the new
    // list, to which they are added once more.
    const auto re = re_encrypt_post(enc.content, author.seed, author.id, enc.recipients, ids({C}));
    EXPECT_NE(re.content, enc.content);
    EXPECT_EQ(recipients_of(re.recipients), ids({C, author}));
    EXPECT_EQ(decrypt_post(re.content, C.seed, C.id, author.id, re.recipients), "secret");
    // The new list has no entry for A, so A gets nullopt even though the old copy was readable.
    EXPECT_EQ(decrypt_post(re.content, A.seed, A.id, author.id, re.recipients), std::nullopt);

    // Needs no content: only the wrapped content key is opened and wrapped again for the new
    // readers.
    const auto rewrapped = rewrap_visibility(author.seed, author.id, enc.recipients, ids({C}));
    // Same content key: the old content text opens with the new entries, and old copies still work.
    EXPECT_EQ(decrypt_post(enc.content, C.seed, C.id, author.id, rewrapped), "secret");
    EXPECT_EQ(decrypt_post(enc.content, A.seed, A.id, author.id, enc.recipients), "secret");

    // Without an entry for the author.
    const std::vector<WrappedKey> only_a = {enc.recipients[0]};
    // Both functions need the author's own entry to reach the content key. Without it each one
    // throws, with its own message, and does not return nullopt.
    EXPECT_EQ(error_of([&] { re_encrypt_post(enc.content, author.seed, author.id, only_a, ids({C})); }),
              "cannot decrypt post for re-encryption");
    EXPECT_EQ(error_of([&] { rewrap_visibility(author.seed, author.id, only_a, ids({C})); }),
              "we are not a recipient of this post");
}
