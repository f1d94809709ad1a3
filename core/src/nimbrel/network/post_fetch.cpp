#include "nimbrel/network/post_fetch.hpp"

#include <utility>

namespace nimbrel::network {

boost::asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(const Network& net, NodeId holder,
                                                                     types::PostId post_id) {
    // A copy of the handle: the request holds nothing of the caller's.
    connection::ConnHandle handle = net.conn_handle;
    auto fetching = handle.post_fetch(holder, post_id);
    co_return co_await std::move(fetching);
}

}  // namespace nimbrel::network
