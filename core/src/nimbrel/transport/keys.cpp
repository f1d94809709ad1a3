// Ed25519 keys for node identities: public keys derived with Nettle (the same
// derivation GnuTLS signs with), validity checked with libsodium.
#include "nimbrel/transport/keys.hpp"

#include <nettle/eddsa.h>
#include <sodium.h>

#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::transport {

namespace {
// Derives, checks and generates Ed25519 node keys. generate draws 32 random bytes and goes through
// from_seed, which computes the public half, so both ways in give a matching pair. Functions that
// call libsodium's checks or random source initialise it first.
void ensure_sodium() {
    // The static runs sodium_init once, even with concurrent callers, and keeps a failure so that
    // later calls throw too.
    static const int ok = sodium_init();
    if (ok < 0) throw Error("libsodium failed to initialise");
}
}  // namespace

bool is_valid_public_key(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    // Size first: the point check reads 32 bytes.
    return bytes.size() == 32 && crypto_core_ed25519_is_valid_point(bytes.data()) == 1;
}

NodeId public_key_from_bytes(std::span<const std::uint8_t> bytes) {
    if (!is_valid_public_key(bytes)) throw Error("invalid public key");
    NodeId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

std::string node_id_hex(const NodeId& id) { return util::hex_encode(id); }

SecretKey SecretKey::from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != 32) throw Error("invalid secret key length");
    SecretKey key;
    std::copy(seed.begin(), seed.end(), key.seed_.begin());
    ed25519_sha512_public_key(key.public_.data(), key.seed_.data());
    return key;
}

SecretKey SecretKey::generate() {
    ensure_sodium();
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    auto key = from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

// Each copy holds its own seed and wipes it here.
SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

}  // namespace nimbrel::transport
