/*
 * Forwards read-only questions to the connection actor through the handle in the caller's outbound
 * view and returns the answers as they come. The coroutines hold that view by reference, so it
 * must outlive the await.
 */
#include "nimbrel/network/queries.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

asio::awaitable<std::vector<connection::ConnectionInfo>> connection_info(const Outbound& out) {
    auto asking = out.conn->connection_info();
    co_return co_await std::move(asking);
}

asio::awaitable<std::size_t> connection_count(const Outbound& out) {
    auto asking = out.conn->connection_count();
    co_return co_await std::move(asking);
}

asio::awaitable<bool> is_peer_connected_or_session(const Outbound& out, NodeId peer) {
    auto asking = out.conn->is_connected_or_session(peer);
    co_return co_await std::move(asking);
}

}  // namespace nimbrel::network
