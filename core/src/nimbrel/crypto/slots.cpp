/*
 * Seals engagement slots under a key derived from other key material, and private reactions under
 * a key agreed between two identities. For a reaction, each side passes its own seed and the
 * other's public key with the same context, and the sealed bytes travel as base64. Opening a
 * reaction checks in turn the base64, the length, the tag and the UTF-8.
 */
#include "nimbrel/crypto/slots.hpp"

#include <sodium.h>

#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/crypto/key_agreement.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/text_checks.hpp"
#include "nimbrel/util/base64.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::crypto {

Key32 derive_slot_key(std::span<const std::uint8_t, 32> key_material) noexcept {
    return blake3_derive_key(kSlotContext, {key_material});
}

Bytes encrypt_slot(std::span<const std::uint8_t> plaintext, const Key32& slot_key) {
    return encrypt_bytes_with_cek(plaintext, slot_key);
}

Bytes decrypt_slot(std::span<const std::uint8_t> sealed, const Key32& slot_key) {
    return decrypt_bytes_with_cek(sealed, slot_key);
}

Bytes random_slot_noise(std::size_t n) {
    Bytes out(n);
    random_fill(out);
    return out;
}

std::string encrypt_private_reaction(const Seed& reactor_seed, std::span<const std::uint8_t, 32> post_author,
                                     std::span<const std::uint8_t> reaction_text) {
    Key32 k;
    // Declared after k and therefore destroyed before it, on the throw below as well as on the
    // return.
    Wiped wipe_k(k);
    if (derive_shared_key(reactor_seed, post_author, kPrivateReactionContext, k) != Agreement::Ok) {
        throw Error("invalid ed25519 public key: signature error");
    }
    return util::base64_encode(encrypt_bytes_with_cek(reaction_text, k));
}

std::string decrypt_private_reaction(const Seed& author_seed, std::span<const std::uint8_t, 32> reactor,
                                     std::string_view encrypted_text) {
    const Bytes sealed = decode_base64_or_throw(encrypted_text, "");
    if (sealed.size() < kNonceLen) throw Error("encrypted reaction too short");
    Key32 k;
    Wiped wipe_k(k);
    // A failed agreement is only noted here, so that it ends in the same error as a tag that does
    // not match.
    const bool agreed = derive_shared_key(author_seed, reactor, kPrivateReactionContext, k) == Agreement::Ok;
    std::string text(sealed.size() < kSealOverhead ? 0 : sealed.size() - kSealOverhead, '\0');
    // The order matters: the cipher runs only with an agreed key and at least 28 bytes. Input of
    // 12 to 27 bytes fails here, shorter input above.
    if (!agreed || sealed.size() < kSealOverhead ||
        crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(text.data()), nullptr, nullptr,
                                                  sealed.data() + kNonceLen, sealed.size() - kNonceLen, nullptr, 0,
                                                  sealed.data(), k.data()) != 0) {
        throw Error("decrypt failed \xe2\x80\x94 wrong key or corrupted data");
    }
    // The tag vouches for the bytes, not for their encoding: the sealing side takes any bytes as
    // the reaction text.
    if (auto fault = utf8_fault(as_bytes(text))) throw Error("invalid utf8: " + *fault);
    return text;
}

}  // namespace nimbrel::crypto
