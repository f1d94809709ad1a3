// The node's network key file: exactly the 32 raw bytes of an Ed25519 seed,
// readable by the user alone. Written whole or not at all.
#pragma once

#include <filesystem>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::node {

inline constexpr const char* kKeyFileName = "identity.key";

struct LoadedKey {
    crypto::Seed seed{};
    bool generated = false;  // the file did not exist and was written now
};

// Reads the key, or makes a new one and writes it when there is no file.
// A file that is not exactly 32 bytes fails with "invalid key file" and is
// left as it is. Temporary copies that a write cut short left beside the
// file are removed first.
LoadedKey load_or_create_key(const std::filesystem::path& key_path);

// Writes a fresh key over the file and returns it.
crypto::Seed replace_key(const std::filesystem::path& key_path);

}  // namespace nimbrel::node
