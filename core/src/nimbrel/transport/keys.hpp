// Node identities of the transport: the 32-byte Ed25519 public key that names
// a node, and the 32-byte seed it is derived from. The seed never leaves this
// type except through the explicit accessor used to build the TLS key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace nimbrel::transport {

using NodeId = std::array<std::uint8_t, 32>;

// Fails with "invalid public key" unless the bytes are a valid Ed25519 point
// of the main subgroup (no small-order or non-canonical encodings).
NodeId public_key_from_bytes(std::span<const std::uint8_t> bytes);
bool is_valid_public_key(std::span<const std::uint8_t> bytes);

std::string node_id_hex(const NodeId& id);

class SecretKey {
public:
    // From the identity's 32-byte seed (the raw secret key of the key file).
    static SecretKey from_seed(std::span<const std::uint8_t> seed);
    // A fresh key from the system's strong random source.
    static SecretKey generate();

    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey();

    const NodeId& public_key() const { return public_; }
    const std::array<std::uint8_t, 32>& seed() const { return seed_; }

private:
    SecretKey() = default;
    std::array<std::uint8_t, 32> seed_{};
    NodeId public_{};
};

}  // namespace nimbrel::transport
