// Serving a peer's pull: the stored posts it may see and does not hold yet,
// newest first, and the current visibility of this node's own posts (those of
// its network id and of every persona) that it already holds. A requester
// that follows this node's network id gets the default persona's public
// posts as if it followed that persona. Held means, when the request names per-author sync times,
// not newer than that time plus a minute; otherwise listed among its ids.
// Only the posts a pull could answer are read, through the indexes (the
// followed authors' and the requester's own posts, the reader index for the
// followed ids, and circle posts only when a followed id is a member of a
// circle whose key this node holds), so memory follows the answer. A long
// list of ids is answered in one pass over the posts and the reader index.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::storage {
class StoragePool;
}

namespace nimbrel::handlers {

// How far before a sync time a post is still sent again. A requester's
// last sync time is its own clock when its previous pull ended: a post
// made just before it (or on a clock a little ahead) may have missed that
// pull, and one made after it never came in it, so only posts older than
// the window count as held. Storing a post twice is a no-op.
inline constexpr std::uint64_t kSinceWindowMs = 60'000;

// The longest `follows`, `since_ms` or `have_post_ids` a pull may name; a
// longer one is refused unanswered.
inline constexpr std::size_t kMaxPullListLength = 10'000;

// Fails when a list is too long ("pull request too large: ..."), and when the
// stored posts cannot be read; a failing group-member
// read counts as no groups, a failing delete check keeps the post, and an
// unreadable intent is none.
boost::asio::awaitable<protocol::PullSyncResponsePayload> handle_pull_request_unlocked(
    storage::StoragePool& storage, const types::NodeId& our_node_id, const types::NodeId& requester,
    const protocol::PullSyncRequestPayload& request);

}  // namespace nimbrel::handlers
