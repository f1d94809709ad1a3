// The manifest digest against b3sum of the hand-laid bytes, and what the
// signature covers.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/util/hex.hpp"

using namespace nimbrel::crypto;
using nimbrel::types::AuthorManifest;
using nimbrel::types::ManifestEntry;

namespace {

// Tests the digest and signature of an author manifest. sample fills in fixed values, so its
// digest can be compared with one computed outside the program. The signature test puts a real key
// in the author field, signs, and then alters one copy per case, each of which must fail to
// verify.
AuthorManifest sample() {
    AuthorManifest m;
    m.post_id.fill(0x22);
    m.author.fill(0x11);
    m.author_addresses = {"192.0.2.1:4433", "[2001:db8::1]:4433"};
    m.created_at = 1000;
    m.updated_at = 2000;
    ManifestEntry e;
    e.post_id.fill(5);
    e.timestamp_ms = 100;
    e.has_attachments = true;
    m.previous_posts = {e};
    return m;
}

}  // namespace

TEST(Manifest, DigestMatchesB3sumOfTheLaidOutBytes) {
    // post id || author || 1000 LE || 2000 LE || the three lists' compact JSON,
    // hashed with b3sum over a file holding exactly those bytes.
    EXPECT_EQ(nimbrel::util::hex_encode(manifest_digest(sample())),
              "02e900269dd929fdb6418516fa26ef7e124a9fb890255ebaccbe81ecb40869a2");
}

TEST(Manifest, SignatureCoversEveryFieldButItself) {
    const auto author = fixtures::identity(0x31);
    AuthorManifest m = sample();
    // Set before signing, because the author is part of the digest and verification takes its key
    // from this field.
    m.author = author.id;
    m.signature = sign_manifest(author.seed, m);
    EXPECT_EQ(m.signature.size(), 64u);
    EXPECT_TRUE(verify_manifest_signature(m));

    AuthorManifest newer = m;
    newer.updated_at += 1;
    EXPECT_FALSE(verify_manifest_signature(newer));
    EXPECT_NE(sign_manifest(author.seed, newer), m.signature);

    AuthorManifest moved = m;
    // The same entry moves to the other list, so the digest must show which list an entry is in.
    moved.following_posts = moved.previous_posts;
    moved.previous_posts.clear();
    EXPECT_FALSE(verify_manifest_signature(moved));

    AuthorManifest readdressed = m;
    readdressed.author_addresses.pop_back();
    EXPECT_FALSE(verify_manifest_signature(readdressed));

    AuthorManifest other_author = m;
    other_author.author = fixtures::identity(0x32).id;
    // Changes both the digest and the key that verification uses.
    EXPECT_FALSE(verify_manifest_signature(other_author));

    AuthorManifest long_sig = m;
    long_sig.signature.push_back(0);
    // The first 64 bytes are still the good signature; the extra byte alone must cause the
    // refusal.
    EXPECT_FALSE(verify_manifest_signature(long_sig));
}
