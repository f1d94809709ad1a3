// Engagement slots of an encrypted post (sealed under a key derived from the
// post's content key) and private reactions (sealed for the post's author).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

Key32 derive_slot_key(std::span<const std::uint8_t, 32> key_material) noexcept;
Bytes encrypt_slot(std::span<const std::uint8_t> plaintext, const Key32& slot_key);
Bytes decrypt_slot(std::span<const std::uint8_t> sealed, const Key32& slot_key);
Bytes random_slot_noise(std::size_t n);

// Base64 of nonce || ciphertext || tag, readable only by the post's author.
std::string encrypt_private_reaction(const Seed& reactor_seed, std::span<const std::uint8_t, 32> post_author,
                                     std::span<const std::uint8_t> reaction_text);
std::string decrypt_private_reaction(const Seed& author_seed, std::span<const std::uint8_t, 32> reactor,
                                     std::string_view encrypted_text);

}  // namespace nimbrel::crypto
