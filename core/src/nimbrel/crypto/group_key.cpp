/*
 * Creates group key pairs and moves two kinds of secret under them: a post's content key and the
 * group seed itself. A post is sealed under a content key, which is then wrapped by the group's
 * seed for the group's own public key, so holding that pair is enough to unwrap it and open the
 * text. The seed reaches members through a separate wrap between admin and member, made one at a
 * time or for a whole list during rotation. The two wraps use different contexts, and unwrapping
 * must name the context used for wrapping.
 */
#include "nimbrel/crypto/group_key.hpp"

#include <string>

#include "nimbrel/crypto/content_cipher.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/crypto/key_agreement.hpp"
#include "nimbrel/crypto/key_wrap.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::crypto {
namespace {

std::span<const std::uint8_t, kWrappedKeyLen> checked_wrapped(std::span<const std::uint8_t> wrapped,
                                                              const char* what) {
    // The size has to be checked first, because first<N>() on a shorter span is undefined
    // behaviour. With 59 bytes and what = "wrapped_cek" the text reads "invalid wrapped_cek
    // length: expected 60, got 59". The result still views the caller's bytes.
    if (wrapped.size() != kWrappedKeyLen) {
        throw Error(std::string("invalid ") + what + " length: expected 60, got " + std::to_string(wrapped.size()));
    }
    return wrapped.first<kWrappedKeyLen>();
}

Bytes to_bytes(const WrappedKeyBytes& w) { return Bytes(w.begin(), w.end()); }

}  // namespace

GroupKeypair generate_group_keypair() {
    GroupKeypair kp;
    random_fill(kp.seed);
    // Derived from the seed, so the seed must be filled before this runs.
    kp.public_key = public_key_from_seed(kp.seed);
    return kp;
}

Key32 compute_group_id(std::span<const std::uint8_t, 32> group_public_key) noexcept {
    return blake3_hash(group_public_key);
}

GroupEncryptedContent encrypt_post_for_group(std::string_view plaintext, const Seed& group_seed,
                                             const PublicKey& group_public_key) {
    Cek cek = random_cek();
    Wiped wipe_cek(cek);
    return encrypt_post_for_group_with_cek(plaintext, cek, group_seed, group_public_key);
}

GroupEncryptedContent encrypt_post_for_group_with_cek(std::string_view plaintext, const Cek& cek,
                                                      const Seed& group_seed, const PublicKey& group_public_key) {
    GroupEncryptedContent out;
    out.content = seal_text(plaintext, cek);
    // Both sides of the agreement are the group's own key pair, so a reader repeats it from the
    // same seed and public key without knowing who wrote the post.
    out.wrapped_cek = to_bytes(wrap_key_for(group_seed, group_public_key, kGroupCekWrapContext, cek));
    return out;
}

Cek unwrap_group_cek(const Seed& group_seed, const PublicKey& group_public_key,
                     std::span<const std::uint8_t> wrapped_cek) {
    auto wrapped = checked_wrapped(wrapped_cek, "wrapped_cek");
    auto cek = unwrap_key_from(group_seed, group_public_key, kGroupCekWrapContext, wrapped);
    // An empty result means the sealing did not open, for instance with the seed of another epoch;
    // it becomes an exception here, so callers never receive an empty key.
    if (!cek) throw Error(std::string("unwrap CEK: ") + kCipherFailure);
    return *cek;
}

std::string decrypt_group_post(std::string_view encrypted_text, const Seed& group_seed,
                               const PublicKey& group_public_key, std::span<const std::uint8_t> wrapped_cek) {
    Cek cek = unwrap_group_cek(group_seed, group_public_key, wrapped_cek);
    Wiped wipe_cek(cek);
    return open_text(encrypted_text, cek);
}

Bytes wrap_group_key_for_member(const Seed& admin_seed, std::span<const std::uint8_t, 32> member,
                                const Seed& group_seed) {
    return to_bytes(wrap_key_for(admin_seed, member, kGroupKeyWrapContext, group_seed));
}

Seed unwrap_group_key(const Seed& member_seed, std::span<const std::uint8_t, 32> admin,
                      std::span<const std::uint8_t> wrapped_key) {
    auto wrapped = checked_wrapped(wrapped_key, "wrapped group key");
    // The member's seed with the admin's public key gives the same shared secret as the admin's
    // seed with the member's key, which is how wrap_group_key_for_member sealed it.
    auto seed = unwrap_key_from(member_seed, admin, kGroupKeyWrapContext, wrapped);
    if (!seed) throw Error(std::string("unwrap group key: ") + kCipherFailure);
    return *seed;
}

RotatedGroupKey rotate_group_key(const Seed& admin_seed, std::uint64_t current_epoch,
                                 std::span<const types::NodeId> members) {
    KeyAgreements admin(admin_seed);
    return rotate_group_key(admin, current_epoch, members);
}

RotatedGroupKey rotate_group_key(KeyAgreements& admin, std::uint64_t current_epoch,
                                 std::span<const types::NodeId> members) {
    RotatedGroupKey out;
    const GroupKeypair kp = generate_group_keypair();
    out.seed = kp.seed;
    out.public_key = kp.public_key;
    // From epoch 4 the new key is epoch 5, and the same number is stamped on each member entry
    // below.
    out.epoch = current_epoch + 1;
    out.member_keys.reserve(members.size());
    try {
        // One member key that is off the curve or of small order makes wrap_key_for throw, so a
        // partial member list is never returned.
        for (const auto& member : members) {
            out.member_keys.push_back(types::GroupMemberKey{
                member, out.epoch, to_bytes(wrap_key_for(admin, member, kGroupKeyWrapContext, out.seed))});
        }
    } catch (...) {
        wipe(out.seed);
        throw;
    }
    return out;
}

}  // namespace nimbrel::crypto
