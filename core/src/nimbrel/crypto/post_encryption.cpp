/*
 * Encrypts a post once under a content key and wraps that key separately for each reader, so the
 * content text does not grow with the audience. Reading goes the other way: find the own entry,
 * unwrap the content key with the author's public key, open the text. When the audience changes,
 * the author first recovers the key through its own entry, then either encrypts anew under another
 * key or wraps the same key again. Both paths therefore depend on the author being among the
 * wrapped entries.
 */
#include "nimbrel/crypto/post_encryption.hpp"

#include <algorithm>

#include "nimbrel/crypto/content_cipher.hpp"
#include "nimbrel/crypto/key_agreement.hpp"
#include "nimbrel/crypto/key_wrap.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::crypto {

EncryptedPost encrypt_post(std::string_view plaintext, const Seed& author_seed, const types::NodeId& author,
                           std::span<const types::NodeId> recipients) {
    Cek cek = random_cek();
    Wiped wipe_cek(cek);
    return encrypt_post_with_cek(plaintext, cek, author_seed, author, recipients);
}

EncryptedPost encrypt_post_with_cek(std::string_view plaintext, const Cek& cek, const Seed& author_seed,
                                    const types::NodeId& author, std::span<const types::NodeId> recipients) {
    EncryptedPost out;
    out.content = seal_text(plaintext, cek);
    out.recipients = wrap_cek_for_recipients(cek, author_seed, author, recipients);
    return out;
}

EncryptedPost encrypt_post(std::string_view plaintext, KeyAgreements& author_keys, const types::NodeId& author,
                           std::span<const types::NodeId> recipients) {
    // The same steps as the seed version, but the caller keeps the agreements, so wrapping further
    // keys for these recipients needs no new multiplication.
    Cek cek = random_cek();
    Wiped wipe_cek(cek);
    EncryptedPost out;
    out.content = seal_text(plaintext, cek);
    out.recipients = wrap_cek_for_recipients(cek, author_keys, author, recipients);
    return out;
}

std::vector<types::WrappedKey> wrap_cek_for_recipients(const Cek& cek, const Seed& author_seed,
                                                       const types::NodeId& author,
                                                       std::span<const types::NodeId> recipients) {
    // Lives for this call only; repeated recipients still share one agreement.
    KeyAgreements author_keys(author_seed);
    return wrap_cek_for_recipients(cek, author_keys, author, recipients);
}

std::vector<types::WrappedKey> wrap_cek_for_recipients(const Cek& cek, KeyAgreements& author_keys,
                                                       const types::NodeId& author,
                                                       std::span<const types::NodeId> recipients) {
    std::vector<types::NodeId> targets(recipients.begin(), recipients.end());
    // Recipients B, C with author A become B, C, A; a list A, B stays as it is, and an empty list
    // gives a single entry for A.
    if (std::find(targets.begin(), targets.end(), author) == targets.end()) targets.push_back(author);
    std::vector<types::WrappedKey> out;
    out.reserve(targets.size());
    for (const auto& target : targets) {
        // Throws at the first unusable key, and the entries made so far are dropped with the
        // vector.
        const WrappedKeyBytes w = wrap_key_for(author_keys, target, kCekWrapContext, cek);
        out.push_back(types::WrappedKey{target, std::vector<std::uint8_t>(w.begin(), w.end())});
    }
    return out;
}

std::optional<Cek> unwrap_cek_for_recipient(const Seed& own_seed, const types::NodeId& own_id,
                                            const types::NodeId& author,
                                            std::span<const types::WrappedKey> wrapped_keys) {
    const auto entry = std::find_if(wrapped_keys.begin(), wrapped_keys.end(),
                                    [&](const types::WrappedKey& k) { return k.recipient == own_id; });
    // No entry is an ordinary answer, "not for this node"; an entry that is present but malformed
    // or does not open is an error instead.
    if (entry == wrapped_keys.end()) return std::nullopt;
    // Must come before first<kWrappedKeyLen>() below, which requires at least that many bytes.
    if (entry->wrapped_cek.size() != kWrappedKeyLen) {
        throw Error("invalid wrapped_cek length: expected 60, got " + std::to_string(entry->wrapped_cek.size()));
    }
    // The author's public key is the other side because the author's seed did the wrapping. When
    // the author reads its own post, both sides are its own key pair.
    auto cek = unwrap_key_from(own_seed, author, kCekWrapContext,
                               std::span<const std::uint8_t>(entry->wrapped_cek).first<kWrappedKeyLen>());
    if (!cek) throw Error(std::string("unwrap CEK: ") + kCipherFailure);
    return cek;
}

std::optional<std::string> decrypt_post(std::string_view encrypted_text, const Seed& own_seed,
                                        const types::NodeId& own_id, const types::NodeId& author,
                                        std::span<const types::WrappedKey> wrapped_keys) {
    auto cek = unwrap_cek_for_recipient(own_seed, own_id, author, wrapped_keys);
    if (!cek) return std::nullopt;
    Wiped wipe_cek(*cek);
    return open_text(encrypted_text, *cek);
}

EncryptedPost re_encrypt_post(std::string_view encrypted_text, const Seed& author_seed, const types::NodeId& author,
                              std::span<const types::WrappedKey> current, std::span<const types::NodeId> recipients) {
    // The author is passed as both reader and author, so its own entry in current is the one
    // opened.
    auto plaintext = decrypt_post(encrypted_text, author_seed, author, author, current);
    // Reached only when current has no entry for the author; an entry or text that fails to open
    // has already thrown its own error.
    if (!plaintext) throw Error("cannot decrypt post for re-encryption");
    // encrypt_post draws another content key, so a reader left out of recipients cannot open the
    // new text with the old key.
    return encrypt_post(*plaintext, author_seed, author, recipients);
}

std::vector<types::WrappedKey> rewrap_visibility(const Seed& author_seed, const types::NodeId& author,
                                                 std::span<const types::WrappedKey> current,
                                                 std::span<const types::NodeId> recipients) {
    auto cek = unwrap_cek_for_recipient(author_seed, author, author, current);
    if (!cek) throw Error("we are not a recipient of this post");
    Wiped wipe_cek(*cek);
    // Since the key is unchanged, a reader dropped here who already unwrapped it can still open
    // the content; re_encrypt_post is the path that replaces the key.
    return wrap_cek_for_recipients(*cek, author_seed, author, recipients);
}

}  // namespace nimbrel::crypto
