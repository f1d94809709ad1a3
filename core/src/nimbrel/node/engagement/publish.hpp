// The one way an engagement change of this node leaves it: one diff with one
// operation, in the default persona's name, to the post's recorded holders
// (never back to this node). The fan-out's outcome is not reported: the
// change is already stored here, and a holder that misses it catches up
// when it next fetches the post's header.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/diff_op.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// Returns once every holder was tried; never fails but for cancellation.
boost::asio::awaitable<void> publish_engagement(Node& node, types::PostId post_id, types::BlobHeaderDiffOp op,
                                                std::uint64_t timestamp_ms);

}  // namespace nimbrel::node
