// The TCP side of a hole punch: an outgoing connection from the port the
// node listens on (both sockets share it through SO_REUSEADDR and
// SO_REUSEPORT), so that the peer's router sees the node's known port, under
// a short time limit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace nimbrel::transport {

// Connects from local (an address and port that a listening socket may hold
// already) to remote. Fails with "TCP punch to <address> timed out" after
// limit, or "TCP punch to <address> failed: <reason>".
boost::asio::awaitable<boost::asio::ip::tcp::socket> tcp_punch(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::tcp::endpoint& local,
    const boost::asio::ip::tcp::endpoint& remote, std::chrono::milliseconds limit);

// Sets SO_REUSEADDR and SO_REUSEPORT on an open socket, as the listening
// socket the punch shares its port with must have before it binds.
void share_port(int native_socket);

}  // namespace nimbrel::transport
