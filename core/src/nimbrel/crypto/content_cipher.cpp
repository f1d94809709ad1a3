/*
 * Turns post text into an encrypted string and back: sealing encrypts and then encodes, opening
 * undoes this in reverse. UTF-8 is checked last, on the decrypted bytes, so text is returned only
 * after every step has succeeded.
 */
#include "nimbrel/crypto/content_cipher.hpp"

#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/text_checks.hpp"
#include "nimbrel/util/base64.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::crypto {

std::string seal_text(std::string_view plaintext, const Cek& cek) {
    return util::base64_encode(encrypt_bytes_with_cek(as_bytes(plaintext), cek));
}

std::string open_text(std::string_view encrypted_text, const Cek& cek) {
    const Bytes sealed = decode_base64_or_throw(encrypted_text, "base64 decode: ");
    Bytes plain = decrypt_bytes_with_cek(sealed, cek);
    if (auto fault = utf8_fault(plain)) throw Error(*fault);
    return std::string(plain.begin(), plain.end());
}

}  // namespace nimbrel::crypto
