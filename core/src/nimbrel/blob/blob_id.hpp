// Blob ids: the BLAKE3 hash of a blob's bytes, and the check of received bytes
// against the id they were asked for.
#pragma once

#include <cstdint>
#include <span>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::blob {

crypto::Key32 compute_blob_id(std::span<const std::uint8_t> bytes) noexcept;

// Constant-time comparison of the hash of the bytes with the id.
bool verify_blob(std::span<const std::uint8_t, 32> id, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace nimbrel::blob
