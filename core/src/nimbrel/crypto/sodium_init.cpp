// The library's one call of sodium_init, made while the program loads.
#include "nimbrel/crypto/sodium_init.hpp"

#include <sodium.h>

#include "nimbrel/util/error.hpp"

namespace nimbrel::crypto {

namespace {
const int kSodiumInit = sodium_init();
}  // namespace

void require_sodium() {
    if (kSodiumInit < 0) throw Error("libsodium failed to initialise");
}

}  // namespace nimbrel::crypto
