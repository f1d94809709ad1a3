// The public HTTP server: one IPv4 listener on the node's QUIC port number
// and one task per accepted connection, each holding a slot of the server's
// HttpBudget for its whole life. A connection reads one request at a time
// (one read of at most 4096 bytes within 5 s), answers it or closes without
// a word, and reads the next after a whole answer. Ending the server's task
// (the node closing) ends every connection and frees the port.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrel/http/budget.hpp"
#include "nimbrel/http/serving.hpp"

namespace nimbrel::http {

inline constexpr int kListenBacklog = 128;
inline constexpr std::size_t kReadBuffer = 4096;

// 0.0.0.0:port with SO_REUSEADDR and SO_REUSEPORT (a TCP punch shares the
// port), listening with a backlog of 128. Throws nimbrel::Error with the
// system's text on any failure.
boost::asio::ip::tcp::acceptor open_listener(const boost::asio::any_io_executor& executor, std::uint16_t port);

// The accept loop over an open listener, with connection tasks of its own;
// runs until cancelled, and then ends those tasks before it returns.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor listener, ServerContext context,
                                        std::shared_ptr<HttpBudget> budget);

// The server: opens the listener, logs "HTTP server listening on TCP port
// <port>", makes its budget and runs the accept loop. Returns only by
// failing to open the listener (that error is thrown) or by cancellation.
boost::asio::awaitable<void> serve_port(std::uint16_t port, ServerContext context);

// The same for a starter that hands over only the port and the node's
// handles, from a task of the node: connections run on the executor under
// the calling task's strand, so that they do not take turns with each other.
// One function of this name, so that it can be handed on as a callable.
boost::asio::awaitable<void> run_http_server(std::uint16_t port, std::shared_ptr<storage::StoragePool> storage,
                                             std::shared_ptr<blob::BlobStore> blob_store,
                                             std::shared_ptr<runtime::Clock> clock);

// The executor a strand runs on (the executor itself when it is no strand).
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor);

// The request loop of one connection, until a request is not answered, the
// read fails or ends, or 5 s pass without a request. The slot goes back when
// the loop's frame is gone, however it ended. Runs on a strand of its own
// (a task of a TaskSet) or a single-threaded executor: the watch over its
// reads runs there beside it.
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket, SlotGuard slot,
                                               std::shared_ptr<const ServerContext> context);

}  // namespace nimbrel::http
