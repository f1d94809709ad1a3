// Post ids: the BLAKE3 hash of a post's compact JSON. Visibility and intent are
// not part of it, so re-encrypting a post or changing who may read it never
// changes its id. A receiver checks an id by writing the parsed record again.
#pragma once

#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/post.hpp"

namespace nimbrel::content {

types::PostId compute_post_id(const types::Post& post);

// Constant-time comparison of the recomputed id with the given one.
bool verify_post_id(const types::PostId& id, const types::Post& post);

}  // namespace nimbrel::content
