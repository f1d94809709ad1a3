// Test identities: a fresh random Ed25519 seed and its node id.
#pragma once

#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::post_testing {

struct Key {
    crypto::Seed seed{};
    types::NodeId id{};
};

inline Key make_key() {
    Key k;
    crypto::random_fill(k.seed);
    k.id = crypto::public_key_from_seed(k.seed);
    return k;
}

}  // namespace nimbrel::post_testing
