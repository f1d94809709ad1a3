/*
 * Takes browser connections on loopback and turns the single read of each into a served post, a
 * served blob or a bare close. start_web_handler gives run_logged to the node as a task; that runs
 * run_web_handler, which opens the listener and enters serve_web's accept loop. The loop hands
 * each socket to handle_web_request as a separate task, where read_once fills a buffer and answer
 * picks serve_post or serve_blob by the path. Cancellation is what ends the loop, so the catch
 * blocks that absorb ordinary errors rethrow it.
 */
#include "nimbrel/web/handler.hpp"

#include <array>
#include <exception>
#include <span>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/http/request_line.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/util/close_on_exec.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"
#include "nimbrel/web/blob.hpp"
#include "nimbrel/web/header.hpp"
#include "nimbrel/web/post.hpp"

namespace nimbrel::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

auto log() { return util::logger("web"); }

constexpr int kListenBacklog = 128;

// The bytes of the one read; 0 when it failed, ended or ran out of time.
asio::awaitable<std::size_t> read_once(tcp::socket& socket, runtime::Clock& clock,
                                       std::array<std::uint8_t, kRequestBuffer>& buffer) {
    try {
        auto reading = socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        auto limited = runtime::timeout(clock, kRequestReadLimit, std::move(reading));
        const auto n = co_await std::move(limited);
        // A timeout gives an empty optional, which becomes 0 here; end of stream and socket errors
        // arrive as exceptions and become 0 below.
        co_return n.value_or(0);
    } catch (const boost::system::system_error& e) {
        // A cancellation must not pass for an empty read, or the task would end as if the browser
        // had simply gone.
        if (runtime::is_cancellation(e)) throw;
        co_return 0;
    }
}

// Since path is only a view, both request and line must outlive the awaits below: line lives in
// this frame, request in the caller's buffer.
asio::awaitable<void> answer(tcp::socket& socket, const WebContext& context, std::span<const std::uint8_t> request) {
    const auto line = http::parse_request_line(request);
    if (!line || line->method != "GET") co_return;
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    // If the peer's endpoint cannot be read, it counts as not loopback, so browser_address ignores
    // the forwarded header.
    const bool loopback_peer = !ec && peer.address().is_loopback();
    const std::string_view bytes(reinterpret_cast<const char*>(request.data()), request.size());
    auto browser = browser_address(bytes, loopback_peer);
    const std::string_view path = line->path;
    if (path.size() < 3) co_return;
    // serve_post gets the whole path because its reader counts offsets from the start; serve_blob
    // gets only the text after the prefix. A bare "/p/" passes the length check and is answered
    // 404 by serve_post.
    if (path.substr(0, 3) == "/p/") {
        auto serving = serve_post(socket, path, std::move(browser), context);
        co_await std::move(serving);
    } else if (path.substr(0, 3) == "/b/") {
        auto serving = serve_blob(socket, path.substr(3), context);
        co_await std::move(serving);
    }
}

// The outermost frame of the node's task: an ordinary failure, such as a port already in use, ends
// here as a warning, while a cancellation travels on to the task's owner.
asio::awaitable<void> run_logged(WebContext context, std::uint16_t port) {
    try {
        auto running = run_web_handler(std::move(context), port);
        co_await std::move(running);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->warn("Web redirect handler stopped: {}", e.what());
    }
}

}  // namespace

// Each step runs only while ec is clear, so the text thrown is that of the first failure. The
// address reuse option has to be set before bind to have an effect on it.
tcp::acceptor open_web_listener(const asio::any_io_executor& executor, std::uint16_t port) {
    tcp::acceptor listener(executor);
    boost::system::error_code ec;
    const tcp::endpoint local(asio::ip::address_v4::loopback(), port);
    listener.open(local.protocol(), ec);
    if (!ec) util::close_on_exec(listener.native_handle());
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(local, ec);
    if (!ec) listener.listen(kListenBacklog, ec);
    if (ec) throw Error(ec.message());
    return listener;
}

// Owns the socket, and keeps the buffer in its own frame because the request span points into it
// until answer is done. With n at 0 it goes straight to the close.
asio::awaitable<void> handle_web_request(tcp::socket socket, WebContext context) {
    std::array<std::uint8_t, kRequestBuffer> buffer{};
    auto reading = read_once(socket, *context.clock, buffer);
    const std::size_t n = co_await std::move(reading);
    if (n > 0) {
        auto answering = answer(socket, context, std::span<const std::uint8_t>(buffer.data(), n));
        co_await std::move(answering);
    }
    // The browser may have hung up already, so errors from shutdown and close carry no news.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

asio::awaitable<void> serve_web(tcp::acceptor listener, WebContext context) {
    // Connections run beside the loop, not on its strand.
    const auto executor = http::base_executor(co_await asio::this_coro::executor);
    runtime::TaskSet connections(executor, "web");
    // co_await is not allowed inside a catch block, so the exception is kept here and rethrown
    // after the cleanup has been awaited. The loop has no other exit, so it is set by then.
    std::exception_ptr ended;
    try {
        for (;;) {
            tcp::socket socket(executor);
            try {
                auto accepting = listener.async_accept(socket, asio::use_awaitable);
                co_await std::move(accepting);
            } catch (const boost::system::system_error& e) {
                // Goes to the outer catch and ends the loop; other accept errors stay in it.
                if (runtime::is_cancellation(e)) throw;
                log()->debug("Web accept error: {}", e.code().message());
                continue;
            }
            util::close_on_exec(socket.native_handle());
            connections.spawn(handle_web_request(std::move(socket), context));
        }
    } catch (...) {
        ended = std::current_exception();
    }
    // Cancelled: no connection outlives the loop, and the port is let go.
    boost::system::error_code ignored;
    listener.close(ignored);
    connections.stop();
    // The cancellation that ended the loop would otherwise still be pending and make the next
    // co_await throw, leaving join unfinished. stop comes before join so that the wait is for
    // tasks already told to end.
    co_await asio::this_coro::reset_cancellation_state();
    auto joining = connections.join();
    co_await std::move(joining);
    std::rethrow_exception(ended);
}

asio::awaitable<void> run_web_handler(WebContext context, std::uint16_t port) {
    const auto executor = http::base_executor(co_await asio::this_coro::executor);
    auto listener = open_web_listener(executor, port);
    // The port is read back from the listener, so that a request for port 0 logs the one the
    // system chose.
    log()->info("Web handler listening on 127.0.0.1:{}", listener.local_endpoint().port());
    auto serving = serve_web(std::move(listener), std::move(context));
    co_await std::move(serving);
}

bool start_web_handler(const std::shared_ptr<node::Node>& node, std::uint16_t port) {
    log()->info("Starting web redirect handler on port {}", port);
    return node->spawn(run_logged(web_context_of(node), port));
}

}  // namespace nimbrel::web
