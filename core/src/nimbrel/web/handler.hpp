// The local web handler: an HTTP/1.1 responder on 127.0.0.1 behind a reverse
// proxy on the same machine. Each connection makes one read of at most 4096
// bytes within 5 s on the node's clock, gets at most one answer and is
// closed; every refusal closes without a byte. No budget. The accept loop
// and its connection tasks are the node's: they end when the node closes,
// and the port is free again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrel/web/calls.hpp"

namespace nimbrel::node {
class Node;
}

namespace nimbrel::web {

inline constexpr std::size_t kRequestBuffer = 4096;
inline constexpr std::chrono::seconds kRequestReadLimit{5};

// A listener on 127.0.0.1:port (0: an ephemeral port); throws
// nimbrel::Error with the system's text.
boost::asio::ip::tcp::acceptor open_web_listener(const boost::asio::any_io_executor& executor, std::uint16_t port);

// One connection: the read, the request line (GET only), the browser's
// address, then "/p/" or "/b/"; anything else is closed without an answer.
boost::asio::awaitable<void> handle_web_request(boost::asio::ip::tcp::socket socket, WebContext context);

// The accept loop over an open listener, each connection a task of its own
// set; on cancellation it closes the listener and ends those tasks before
// it returns. An accept error is logged at debug and the loop goes on.
boost::asio::awaitable<void> serve_web(boost::asio::ip::tcp::acceptor listener, WebContext context);

// Binds, logs "Web handler listening on 127.0.0.1:<port>" and serves;
// returns only by failing to bind (that error is thrown) or by cancellation.
boost::asio::awaitable<void> run_web_handler(WebContext context, std::uint16_t port);

// Logs "Starting web redirect handler on port <port>" and runs the handler
// among the node's tasks; a bind failure is logged as "Web redirect handler
// stopped: <error>" at warn. False when the node is closing.
bool start_web_handler(const std::shared_ptr<node::Node>& node, std::uint16_t port);

}  // namespace nimbrel::web
