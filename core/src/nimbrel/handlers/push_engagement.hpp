// A pushed engagement diff applied to the stored engagement of one post:
// each operation checked by the diff rules and written, the post's header
// rebuilt from the stored rows, the sender recorded as a holder, and the
// connections of the post's other holders picked for passing the diff on.
// The manager's lock is taken only to read the stores and the holders'
// connections; the database work runs without it, one connection at a
// time. No error leaves it.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/transport/connection.hpp"

namespace nimbrel::handlers {

// At most this many holders besides the sender are passed a diff.
inline constexpr std::size_t kMaxDiffRelayTargets = 4;

// Returns the connections (mesh link, else session) of the post's recent
// holders other than the sender, in holder order, at most four.
boost::asio::awaitable<std::vector<transport::Connection>> handle_blob_header_diff(
    const connection::ManagerHandle& manager, const protocol::BlobHeaderDiffPayload& diff,
    const types::NodeId& sender);

}  // namespace nimbrel::handlers
