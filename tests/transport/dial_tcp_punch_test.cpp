// The TCP punch: a connection leaves from the port a listener holds, and a
// refused punch fails at once with its reason.
#include <boost/asio/ip/tcp.hpp>

#include "support.hpp"
#include "nimbrel/transport/tcp_punch.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport::test {
namespace {

using tcp = asio::ip::tcp;

tcp::acceptor shared_listener(asio::io_context& io) {
    tcp::acceptor a(io);
    a.open(tcp::v4());
    share_port(a.native_handle());
    a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    a.listen();
    return a;
}

TEST(TransportTcpPunch, ConnectsFromTheListeningPortAndReportsRefusal) {
    Pool pool;
    auto ours = shared_listener(pool.io);    // the node's own listening port
    auto theirs = shared_listener(pool.io);  // the peer
    pool.run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto socket = co_await tcp_punch(ex, ours.local_endpoint(), theirs.local_endpoint(), 2s);
        auto accepted = co_await theirs.async_accept(asio::use_awaitable);
        EXPECT_EQ(accepted.remote_endpoint(), ours.local_endpoint());
        EXPECT_EQ(socket.local_endpoint(), ours.local_endpoint());

        // A port nobody listens on answers with a reset: no waiting for the limit.
        tcp::endpoint closed;
        {
            auto gone = shared_listener(pool.io);
            closed = gone.local_endpoint();
        }
        const auto start = std::chrono::steady_clock::now();
        std::string err;
        try {
            co_await tcp_punch(ex, tcp::endpoint(ours.local_endpoint().address(), 0), closed, 10s);
        } catch (const Error& e) {
            err = e.what();
        }
        EXPECT_EQ(err.rfind("TCP punch to 127.0.0.1:" + std::to_string(closed.port()) + " failed: ", 0), 0u)
            << err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }());
}

}  // namespace
}  // namespace nimbrel::transport::test
