/*
 * Hashes a blob's bytes with BLAKE3 to get its id, and checks received bytes by hashing them again
 * and comparing all 32 bytes.
 */
#include "nimbrel/blob/blob_id.hpp"

#include <sodium.h>

#include "nimbrel/crypto/hash.hpp"

namespace nimbrel::blob {

crypto::Key32 compute_blob_id(std::span<const std::uint8_t> bytes) noexcept { return crypto::blake3_hash(bytes); }

bool verify_blob(std::span<const std::uint8_t, 32> id, std::span<const std::uint8_t> bytes) noexcept {
    const crypto::Key32 h = crypto::blake3_hash(bytes);
    return sodium_memcmp(h.data(), id.data(), h.size()) == 0;
}

}  // namespace nimbrel::blob
