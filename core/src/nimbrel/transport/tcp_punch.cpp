// Outgoing TCP from a shared port, raced against a timer.
#include "nimbrel/transport/tcp_punch.hpp"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/util/close_on_exec.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
std::string endpoint_text(const tcp::endpoint& ep) {
    const auto a = ep.address();
    std::string text = a.to_string();
    if (a.is_v6()) text = "[" + text + "]";
    text += ':';
    text += std::to_string(ep.port());
    return text;
}
}  // namespace

void share_port(int fd) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
}

asio::awaitable<tcp::socket> tcp_punch(const asio::any_io_executor& ex, const tcp::endpoint& local,
                                       const tcp::endpoint& remote, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    const std::string where = endpoint_text(remote);
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(remote.protocol(), ec);
    if (!ec) {
        util::close_on_exec(socket.native_handle());
        share_port(socket.native_handle());
        socket.bind(local, ec);
    }
    if (ec) throw Error("TCP punch to " + where + " failed: " + ec.message());
    asio::steady_timer timer(ex, limit);
    boost::system::error_code connect_ec;
    auto result = co_await (
        socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, connect_ec)) ||
        timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) throw Error("TCP punch to " + where + " timed out");
    if (connect_ec) throw Error("TCP punch to " + where + " failed: " + connect_ec.message());
    co_return socket;
}

}  // namespace nimbrel::transport
