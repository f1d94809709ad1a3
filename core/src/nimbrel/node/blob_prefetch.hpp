// After posts were pulled from a peer: fetch, in a small batch, attachment
// blobs that stored posts name and the blob store lacks. Each goes through
// the fallback search; nothing is remembered between calls.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// Posts with attachments looked at, missing blobs gathered (the last post's
// all taken), and blobs fetched, per call.
inline constexpr std::size_t kPrefetchPosts = 20;
inline constexpr std::size_t kPrefetchMissing = 20;
inline constexpr std::size_t kPrefetchFetches = 20;

// Never fails. `peer` only names the occasion in the summary line.
boost::asio::awaitable<void> prefetch_blobs_from_peer(Node& node, types::NodeId peer);

}  // namespace nimbrel::node
