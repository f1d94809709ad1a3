// Circle group keys: generation, the group's id, posts encrypted for a group,
// and the group seed wrapped for each member by the admin.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <vector>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::crypto {

class KeyAgreements;

struct GroupKeypair {
    Seed seed;
    PublicKey public_key;
};

// A fresh random group key pair.
GroupKeypair generate_group_keypair();

// BLAKE3 of the group's first public key; rotations keep it.
Key32 compute_group_id(std::span<const std::uint8_t, 32> group_public_key) noexcept;

struct GroupEncryptedContent {
    std::string content;  // encrypted content text
    Bytes wrapped_cek;    // 60 bytes
};

GroupEncryptedContent encrypt_post_for_group(std::string_view plaintext, const Seed& group_seed,
                                             const PublicKey& group_public_key);
GroupEncryptedContent encrypt_post_for_group_with_cek(std::string_view plaintext, const Cek& cek,
                                                      const Seed& group_seed, const PublicKey& group_public_key);
Cek unwrap_group_cek(const Seed& group_seed, const PublicKey& group_public_key,
                     std::span<const std::uint8_t> wrapped_cek);
std::string decrypt_group_post(std::string_view encrypted_text, const Seed& group_seed,
                               const PublicKey& group_public_key, std::span<const std::uint8_t> wrapped_cek);

Bytes wrap_group_key_for_member(const Seed& admin_seed, std::span<const std::uint8_t, 32> member,
                                const Seed& group_seed);
Seed unwrap_group_key(const Seed& member_seed, std::span<const std::uint8_t, 32> admin,
                      std::span<const std::uint8_t> wrapped_key);

struct RotatedGroupKey {
    Seed seed;
    PublicKey public_key;
    std::uint64_t epoch = 0;
    std::vector<types::GroupMemberKey> member_keys;  // in member order
};

// A new key pair at epoch + 1, wrapped by the admin for every member. The
// group keeps its id; any failure fails the whole rotation.
RotatedGroupKey rotate_group_key(const Seed& admin_seed, std::uint64_t current_epoch,
                                 std::span<const types::NodeId> members);
// The same with the admin's agreements, which a distribution of the new seed
// to the same members can use again.
RotatedGroupKey rotate_group_key(KeyAgreements& admin, std::uint64_t current_epoch,
                                 std::span<const types::NodeId> members);

}  // namespace nimbrel::crypto
