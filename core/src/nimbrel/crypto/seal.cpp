/*
 * Seals and opens byte strings and single keys with one layout, nonce then ciphertext then tag.
 * Both sealing functions size their output and let seal_into fill it; both opening functions read
 * the nonce from the front and hand the rest to the cipher. Payloads report failure by throwing,
 * wrapped keys by nullopt.
 */
#include "nimbrel/crypto/seal.hpp"

#include <sodium.h>

#include <string>

#include "nimbrel/util/error.hpp"

namespace nimbrel::crypto {
namespace {

// Sealing straight into the output buffer: the nonce first, then the cipher
// writes ciphertext and tag behind it. No intermediate copy.
void seal_into(std::uint8_t* out, std::span<const std::uint8_t> plaintext, const Key32& key) noexcept {
    // The nonce has to be in place before the cipher runs, because the call below reads it back
    // from out.
    randombytes_buf(out, kNonceLen);
    crypto_aead_chacha20poly1305_ietf_encrypt(out + kNonceLen, nullptr, plaintext.data(), plaintext.size(), nullptr,
                                              0, nullptr, out, key.data());
}

}  // namespace

void random_fill(std::span<std::uint8_t> out) noexcept { randombytes_buf(out.data(), out.size()); }

Cek random_cek() {
    Cek k;
    random_fill(k);
    return k;
}

Bytes encrypt_bytes_with_cek(std::span<const std::uint8_t> plaintext, const Key32& key) {
    // The second test keeps the size sum below from wrapping round to a small buffer.
    if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX ||
        plaintext.size() > SIZE_MAX - kSealOverhead) {
        throw Error(std::string("encrypt: ") + "message too long");
    }
    Bytes out(plaintext.size() + kSealOverhead);
    seal_into(out.data(), plaintext, key);
    return out;
}

Bytes decrypt_bytes_with_cek(std::span<const std::uint8_t> sealed, const Key32& key) {
    // Without this test the subtraction below would wrap for short input. Exactly 28 bytes is
    // accepted and can open to an empty plaintext.
    if (sealed.size() < kSealOverhead) throw Error("encrypted payload too short");
    Bytes out(sealed.size() - kSealOverhead);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, sealed.data() + kNonceLen,
                                                  sealed.size() - kNonceLen, nullptr, 0, sealed.data(),
                                                  key.data()) != 0) {
        throw Error(std::string("decrypt: ") + kCipherFailure);
    }
    return out;
}

WrappedKeyBytes seal_key(const Key32& secret, const Key32& key) noexcept {
    WrappedKeyBytes out;
    seal_into(out.data(), secret, key);
    return out;
}

std::optional<Key32> open_key(std::span<const std::uint8_t, kWrappedKeyLen> wrapped, const Key32& key) noexcept {
    Key32 out;
    // The fixed 60 bytes split into a 12-byte nonce and 48 bytes of ciphertext and tag, which open
    // to the 32 bytes of out.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, wrapped.data() + kNonceLen,
                                                  wrapped.size() - kNonceLen, nullptr, 0, wrapped.data(),
                                                  key.data()) != 0) {
        wipe(out);
        return std::nullopt;
    }
    return out;
}

}  // namespace nimbrel::crypto
