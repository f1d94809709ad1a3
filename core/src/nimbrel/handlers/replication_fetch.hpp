// Fetching the posts a replication offer brought in back from the peer that
// offered them, one at a time over the connection this node already has to
// it (its mesh link, else its session); with neither, nothing is fetched. A
// post is stored only when it is the one asked for and its id verifies; its
// attachments not on disk follow it, each stored only when its bytes hash
// to its id.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::handlers {

boost::asio::awaitable<void> fetch_replicated_from_requester(std::vector<types::PostId> post_ids,
                                                             connection::ManagerHandle manager,
                                                             types::NodeId requester);

}  // namespace nimbrel::handlers
