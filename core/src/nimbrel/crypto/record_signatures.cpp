/*
 * Signs and checks records by rebuilding the exact bytes that a signature covers. In each pair the
 * signing and the checking side call the same layout or digest function with the same fields, so a
 * field that changed in between makes the check fail. Signing goes through sign_message; checking
 * goes to verify_plain or verify_strict with the author's or reactor's id as the public key. No
 * state is kept between calls.
 */
#include "nimbrel/crypto/record_signatures.hpp"

#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/json/codec.hpp"

namespace nimbrel::crypto {
namespace {

// Copies the fixed-size signature array into a Bytes, the form the callers return. It uses the
// seed form of sign_bytes, which expands the key anew on each call.
Bytes sign_message(const Seed& seed, std::span<const std::uint8_t> message) {
    const Signature sig = sign_bytes(seed, message);
    return Bytes(sig.begin(), sig.end());
}

}  // namespace

// The post id itself is the message: its 32 bytes are signed with no prefix, digest or timestamp.
Bytes sign_delete(const Seed& seed, Id32 post_id) { return sign_message(seed, post_id); }

bool verify_delete_signature(Id32 author, Id32 post_id, SigView signature) noexcept {
    return verify_plain(author, post_id, signature);
}

Bytes sign_reaction(const Seed& seed, Id32 reactor, Id32 post_id, std::string_view emoji,
                    std::uint64_t timestamp_ms) {
    // The seed picks the signing key, while reactor only enters the digest. Unless reactor is that
    // seed's public key the result does not verify, since the check uses reactor for both.
    return sign_message(seed, reaction_digest(reactor, post_id, emoji, timestamp_ms));
}

bool verify_reaction_signature(Id32 reactor, Id32 post_id, std::string_view emoji, std::uint64_t timestamp_ms,
                               SigView signature) noexcept {
    return verify_plain(reactor, reaction_digest(reactor, post_id, emoji, timestamp_ms), signature);
}

Bytes sign_comment(const Seed& seed, Id32 author, Id32 post_id, std::string_view content,
                   std::uint64_t timestamp_ms, const std::optional<Key32>& ref_post_id) {
    return sign_message(seed, comment_digest(author, post_id, content, timestamp_ms, ref_post_id));
}

bool verify_comment_signature(Id32 author, Id32 post_id, std::string_view content, std::uint64_t timestamp_ms,
                              SigView signature, const std::optional<Key32>& ref_post_id) noexcept {
    return verify_plain(author, comment_digest(author, post_id, content, timestamp_ms, ref_post_id), signature);
}

Bytes sign_profile(const Seed& seed, std::string_view display_name, std::string_view bio,
                   const std::optional<Key32>& avatar, std::uint64_t timestamp_ms) {
    return sign_message(seed, profile_post_bytes(display_name, bio, avatar, timestamp_ms));
}

bool verify_profile(Id32 author, std::string_view display_name, std::string_view bio,
                    const std::optional<Key32>& avatar, std::uint64_t timestamp_ms, SigView signature) noexcept {
    // The layout is built in a growing buffer, so it has to stay inside the try: an exception
    // leaving this noexcept function would end the program.
    try {
        return verify_strict(author, profile_post_bytes(display_name, bio, avatar, timestamp_ms), signature);
    } catch (...) {  // only allocation can throw; a check that cannot run is a refusal
        return false;
    }
}

Bytes sign_announcement(const Seed& seed, std::string_view category, std::string_view title, std::string_view body,
                        std::uint64_t timestamp_ms, const std::optional<ReleaseFields>& release) {
    return sign_message(seed, announcement_bytes(category, title, body, timestamp_ms, release));
}

bool verify_announcement(Id32 author, std::string_view category, std::string_view title, std::string_view body,
                         std::uint64_t timestamp_ms, const std::optional<ReleaseFields>& release,
                         SigView signature) noexcept {
    try {
        return verify_strict(author, announcement_bytes(category, title, body, timestamp_ms, release), signature);
    } catch (...) {
        return false;
    }
}

Bytes sign_control_delete(const Seed& seed, Id32 post_id, std::uint64_t timestamp_ms) {
    return sign_message(seed, control_delete_bytes(post_id, timestamp_ms));
}

bool verify_control_delete(Id32 author, Id32 post_id, std::uint64_t timestamp_ms, SigView signature) noexcept {
    try {
        return verify_strict(author, control_delete_bytes(post_id, timestamp_ms), signature);
    } catch (...) {
        return false;
    }
}

Bytes sign_control_visibility(const Seed& seed, Id32 post_id, const types::PostVisibility& new_visibility,
                              std::uint64_t timestamp_ms) {
    // The signature covers the JSON text, not the struct. A change in how json::write orders or
    // spells a value would make signatures from before it fail.
    return sign_message(seed, control_visibility_bytes(post_id, json::write(new_visibility), timestamp_ms));
}

bool verify_control_visibility(Id32 author, Id32 post_id, const types::PostVisibility& new_visibility,
                               std::uint64_t timestamp_ms, SigView signature) noexcept {
    // json::write runs inside the try as well, so a visibility that cannot be written is answered
    // with false.
    try {
        return verify_strict(author, control_visibility_bytes(post_id, json::write(new_visibility), timestamp_ms),
                             signature);
    } catch (...) {
        return false;
    }
}

}  // namespace nimbrel::crypto
