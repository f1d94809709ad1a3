#include "nimbrel/content/post_id.hpp"

#include <sodium.h>

#include <string>

#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/json/codec.hpp"

namespace nimbrel::content {

types::PostId compute_post_id(const types::Post& post) {
    // Posts are hashed on every pull and push; reuse one buffer per thread.
    thread_local std::string buffer;
    buffer.clear();
    json::write_to(buffer, post);
    const types::PostId id = crypto::blake3_hash(crypto::as_bytes(buffer));
    if (buffer.capacity() > (1u << 20)) std::string().swap(buffer);  // don't pin a huge post's memory
    return id;
}

bool verify_post_id(const types::PostId& id, const types::Post& post) {
    const types::PostId computed = compute_post_id(post);
    return sodium_memcmp(computed.data(), id.data(), id.size()) == 0;
}

}  // namespace nimbrel::content
