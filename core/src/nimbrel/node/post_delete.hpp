// Deleting a post that one of this device's personas wrote: a signed
// control post by that persona is stored and applied, and the target's blob
// rows go, in one transaction; blob files go only once it has committed,
// and never a file that another stored post still lists.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

struct DeletedPost {
    types::PostId control_post_id{};
    std::size_t blobs_removed = 0;
};

// Fails with "post not found", "cannot delete: not authored by a persona
// on this device", or the text of a database or control-post error; a
// failure changes nothing.
boost::asio::awaitable<DeletedPost> delete_post(Node& node, types::PostId target);

}  // namespace nimbrel::node
