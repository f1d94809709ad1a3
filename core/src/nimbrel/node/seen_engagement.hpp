// The per-post marker of how many reactions and comments the user has seen,
// written as the page reports it (never compared with the real counts).
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/storage/engagement_meta.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// Inserts or replaces the post's marker, stamped now; the post need not exist.
boost::asio::awaitable<void> mark_post_seen(Node& node, types::PostId post_id, std::uint32_t reactions,
                                            std::uint32_t comments);

// (0, 0) for a post never marked.
boost::asio::awaitable<storage::SeenEngagement> get_seen_engagement(Node& node, types::PostId post_id);

}  // namespace nimbrel::node
