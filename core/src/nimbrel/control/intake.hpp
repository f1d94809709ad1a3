// The one entry through which every post received from a peer is stored:
// special posts are checked by their intent before anything is written, and
// their effect (deletion, visibility change, profile, announcement) is applied
// once, when the post is first stored.
#pragma once

#include <optional>

#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/post.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::control {

// True when the post was stored now; false when it was already there or its
// author has deleted it. A special post that fails its check is not stored; an
// error while applying one is thrown after the post is stored, and is not
// retried when the same post arrives again.
bool receive_post(storage::Storage& storage, const types::PostId& post_id, const types::Post& post,
                  const types::PostVisibility& visibility, const std::optional<types::VisibilityIntent>& intent);

// Nothing unless the intent is Control. A deletion or visibility change is
// honoured only from the target post's author; a target not held yet is
// recorded as deleted by that author (and blocks only that author's post).
void apply_control_post_if_applicable(storage::Storage& storage, const types::Post& post,
                                      const std::optional<types::VisibilityIntent>& intent);

}  // namespace nimbrel::control
