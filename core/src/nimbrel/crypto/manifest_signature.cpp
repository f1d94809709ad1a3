/*
 * Hashes an author manifest into one 32-byte digest, which is what gets signed and checked. Signer
 * and verifier both go through manifest_digest, so field order, integer layout and JSON text are
 * part of the signed format: changing one invalidates existing signatures.
 */
#include "nimbrel/crypto/manifest_signature.hpp"

#include <blake3.h>

#include <string>

#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/json/codec.hpp"

namespace nimbrel::crypto {
namespace {

void update_u64(blake3_hasher& h, std::uint64_t v) {
    std::uint8_t b[8];
    // Least significant byte first, whatever the machine's byte order: 258 (0x0102) becomes 02 01
    // followed by six zeros.
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    blake3_hasher_update(&h, b, sizeof b);
}

void update_json(blake3_hasher& h, std::string& buffer, const auto& value) {
    // One buffer serves all three lists; it is emptied so that a list's text is not mixed with the
    // one before.
    buffer.clear();
    json::write_to(buffer, value);
    blake3_hasher_update(&h, buffer.data(), buffer.size());
}

}  // namespace

Key32 manifest_digest(const types::AuthorManifest& m) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, m.post_id.data(), m.post_id.size());
    blake3_hasher_update(&h, m.author.data(), m.author.size());
    update_u64(h, m.created_at);
    update_u64(h, m.updated_at);
    std::string buffer;
    update_json(h, buffer, m.author_addresses);
    update_json(h, buffer, m.previous_posts);
    update_json(h, buffer, m.following_posts);
    Key32 out;
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

Bytes sign_manifest(const Seed& seed, const types::AuthorManifest& manifest) {
    const Signature sig = sign_bytes(seed, manifest_digest(manifest));
    return Bytes(sig.begin(), sig.end());
}

bool verify_manifest_signature(const types::AuthorManifest& manifest) noexcept {
    // Writing the JSON may allocate and throw, and an exception leaving a noexcept function would
    // end the process.
    try {
        return verify_plain(manifest.author, manifest_digest(manifest), manifest.signature);
    } catch (...) {  // only allocation can fail; a check that cannot run refuses
        return false;
    }
}

}  // namespace nimbrel::crypto
