#include "nimbrel/node/key_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <sodium.h>

#include "nimbrel/crypto/sodium_init.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::node {

namespace fs = std::filesystem;

namespace {

crypto::Seed fresh_seed() {
    crypto::require_sodium();
    crypto::Seed seed;
    randombytes_buf(seed.data(), seed.size());
    return seed;
}

}  // namespace

LoadedKey load_or_create_key(const fs::path& key_path) {
    // A crash while the key was written or replaced leaves its temporary
    // copy: a second copy of a secret, removed before anything else.
    util::remove_stale_temporaries(key_path);
    std::error_code ec;
    if (fs::exists(key_path, ec)) {
        std::ifstream in(key_path, std::ios::binary);
        if (!in) throw Error("cannot read " + key_path.string() + ": " + std::strerror(errno));
        // One byte past the key is enough to tell a longer file.
        char buffer[33];
        in.read(buffer, sizeof buffer);
        if (in.bad()) throw Error("cannot read " + key_path.string() + ": " + std::strerror(errno));
        const auto got = static_cast<std::size_t>(in.gcount());
        LoadedKey key;
        if (got != key.seed.size()) {
            crypto::wipe({reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer});
            throw Error("invalid key file");
        }
        std::memcpy(key.seed.data(), buffer, key.seed.size());
        crypto::wipe({reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer});
        return key;
    }
    LoadedKey key{fresh_seed(), true};
    util::write_private_file(key_path, key.seed);
    return key;
}

crypto::Seed replace_key(const fs::path& key_path) {
    crypto::Seed seed = fresh_seed();
    util::write_private_file(key_path, seed);
    return seed;
}

}  // namespace nimbrel::node
