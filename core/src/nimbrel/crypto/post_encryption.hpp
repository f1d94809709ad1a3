// Posts encrypted for a list of recipients: the content sealed under a fresh
// content key, and that key wrapped once per recipient (and always for the
// author, so the author can read its own post). Also the author's re-encryption
// and re-wrapping when a post's audience changes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::crypto {

class KeyAgreements;

struct EncryptedPost {
    std::string content;                       // encrypted content text
    std::vector<types::WrappedKey> recipients;
};

EncryptedPost encrypt_post(std::string_view plaintext, const Seed& author_seed, const types::NodeId& author,
                           std::span<const types::NodeId> recipients);
EncryptedPost encrypt_post_with_cek(std::string_view plaintext, const Cek& cek, const Seed& author_seed,
                                    const types::NodeId& author, std::span<const types::NodeId> recipients);

// Recipients in the order given (repeats kept), then the author unless listed.
// The first recipient that is not a usable public key fails the whole list.
std::vector<types::WrappedKey> wrap_cek_for_recipients(const Cek& cek, const Seed& author_seed,
                                                       const types::NodeId& author,
                                                       std::span<const types::NodeId> recipients);
// The same with the author's agreements, each recipient's done once.
EncryptedPost encrypt_post(std::string_view plaintext, KeyAgreements& author_keys, const types::NodeId& author,
                           std::span<const types::NodeId> recipients);
std::vector<types::WrappedKey> wrap_cek_for_recipients(const Cek& cek, KeyAgreements& author_keys,
                                                       const types::NodeId& author,
                                                       std::span<const types::NodeId> recipients);

// nullopt when no entry is for this node; the first entry for it is used.
std::optional<Cek> unwrap_cek_for_recipient(const Seed& own_seed, const types::NodeId& own_id,
                                            const types::NodeId& author,
                                            std::span<const types::WrappedKey> wrapped_keys);

std::optional<std::string> decrypt_post(std::string_view encrypted_text, const Seed& own_seed,
                                        const types::NodeId& own_id, const types::NodeId& author,
                                        std::span<const types::WrappedKey> wrapped_keys);

// New content key, new content text, new wrapped keys.
EncryptedPost re_encrypt_post(std::string_view encrypted_text, const Seed& author_seed, const types::NodeId& author,
                              std::span<const types::WrappedKey> current, std::span<const types::NodeId> recipients);

// The same content key wrapped for the new audience; the content text stays.
std::vector<types::WrappedKey> rewrap_visibility(const Seed& author_seed, const types::NodeId& author,
                                                 std::span<const types::WrappedKey> current,
                                                 std::span<const types::NodeId> recipients);

}  // namespace nimbrel::crypto
