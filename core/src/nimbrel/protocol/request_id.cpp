// Request ids come from libsodium's generator, like every other random value
// a peer must not be able to predict.
#include "nimbrel/protocol/request_id.hpp"

#include <sodium.h>

#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {

RequestId random_request_id() {
    if (sodium_init() < 0) throw Error("random source unavailable");
    RequestId id{};
    randombytes_buf(id.data(), id.size());
    return id;
}

}  // namespace nimbrel::protocol
