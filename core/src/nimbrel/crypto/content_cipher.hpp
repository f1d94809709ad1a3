// Encrypted content text: the standard padded base64 of a post's sealed UTF-8
// bytes, and its opening back to checked UTF-8 text.
#pragma once

#include <string>
#include <string_view>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

std::string seal_text(std::string_view plaintext, const Cek& cek);

// Throws "base64 decode: {}", the errors of decrypt_bytes_with_cek, or the
// UTF-8 fault's description.
std::string open_text(std::string_view encrypted_text, const Cek& cek);

}  // namespace nimbrel::crypto
