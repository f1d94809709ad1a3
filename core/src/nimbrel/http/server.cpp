#include "nimbrel/http/server.hpp"

#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/http/request_line.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/transport/tcp_punch.hpp"
#include "nimbrel/util/close_on_exec.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

auto log() { return util::logger("http"); }

// What a connection shares with the watch over its reads; touched only on
// the connection task's strand.
struct ReadWatch {
    tcp::socket* socket = nullptr;  // none once the connection is over
    runtime::Clock::Instant started{};
    bool reading = false;
    asio::cancellation_signal stop;
};

// Cancels a read that has waited the read limit. It sleeps to the deadline
// of the read under way, or a whole limit while none is, so that a
// connection costs one sleep per limit rather than a race per request (a
// strand, a sleep and two spawned tasks, which cost more than the rest of
// a page). It wakes at most once past a read that completed meanwhile.
asio::awaitable<void> watch_reads(std::shared_ptr<runtime::Clock> clock, std::shared_ptr<ReadWatch> watch) {
    for (;;) {
        const auto deadline = watch->reading ? watch->started + kReadLimit : clock->now() + kReadLimit;
        try {
            auto sleeping = clock->sleep_until(deadline);
            co_await std::move(sleeping);
        } catch (const boost::system::system_error&) {
            co_return;
        }
        if (watch->socket == nullptr) co_return;
        if (watch->reading && clock->now() >= watch->started + kReadLimit) {
            boost::system::error_code ignored;
            watch->socket->cancel(ignored);
        }
    }
}

// Ends the watch when the connection ends, however it ends.
struct WatchGuard {
    std::shared_ptr<ReadWatch> watch;
    ~WatchGuard() {
        watch->socket = nullptr;
        watch->stop.emit(asio::cancellation_type::terminal);
    }
};

// One read of at most a buffer's worth; 0 when the peer closed, the read
// failed, the watch cancelled it or the task was cancelled.
asio::awaitable<std::size_t> read_request(tcp::socket& socket, runtime::Clock& clock, ReadWatch& watch,
                                          std::array<std::uint8_t, kReadBuffer>& buffer) {
    watch.started = clock.now();
    watch.reading = true;
    boost::system::error_code ec;
    auto reading = socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(reading);
    watch.reading = false;
    co_return ec ? 0 : n;
}

// Answers one request; false when it was not answered in full.
asio::awaitable<bool> answer(tcp::socket& socket, SlotKind slot, const ServerContext& context,
                             std::span<const std::uint8_t> request) {
    const auto line = parse_request_line(request);
    if (!line || line->method != "GET" || line->path.size() < 3) co_return false;
    const std::string_view path = line->path;
    const std::string_view route = path.substr(0, 3);
    const bool post = route == "/p/";
    if (!post && route != "/b/") co_return false;
    const auto id = validate_hex64(path.substr(3));
    if (!id) co_return false;
    if (post) {
        if (slot == SlotKind::Content) {
            auto serving = serve_post(socket, context, *id);
            co_return co_await std::move(serving);
        }
        auto redirecting = try_redirect(socket, context, *id);
        co_return co_await std::move(redirecting);
    }
    if (slot != SlotKind::Content) co_return false;
    auto serving = serve_blob(socket, context, *id);
    co_return co_await std::move(serving);
}

}  // namespace

tcp::acceptor open_listener(const asio::any_io_executor& executor, std::uint16_t port) {
    tcp::acceptor listener(executor);
    boost::system::error_code ec;
    const tcp::endpoint local(asio::ip::address_v4::any(), port);
    listener.open(local.protocol(), ec);
    if (!ec) {
        util::close_on_exec(listener.native_handle());
        transport::share_port(listener.native_handle());
        listener.bind(local, ec);
    }
    if (!ec) listener.listen(kListenBacklog, ec);
    if (ec) throw Error(ec.message());
    return listener;
}

asio::awaitable<void> handle_connection(tcp::socket socket, SlotGuard slot,
                                        std::shared_ptr<const ServerContext> context) {
    // The watch runs on this task's strand, beside it.
    const WatchGuard guard{std::make_shared<ReadWatch>()};
    guard.watch->socket = &socket;
    guard.watch->started = context->clock->now();
    guard.watch->reading = true;
    asio::co_spawn(co_await asio::this_coro::executor, watch_reads(context->clock, guard.watch),
                   asio::bind_cancellation_slot(guard.watch->stop.slot(), asio::detached));
    for (;;) {
        std::array<std::uint8_t, kReadBuffer> buffer{};
        auto reading = read_request(socket, *context->clock, *guard.watch, buffer);
        const std::size_t n = co_await std::move(reading);
        if (n == 0) break;
        auto answering = answer(socket, slot.kind(), *context, std::span(buffer.data(), n));
        if (!co_await std::move(answering)) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

asio::awaitable<void> serve_http(tcp::acceptor listener, ServerContext context, std::shared_ptr<HttpBudget> budget) {
    auto shared = std::make_shared<const ServerContext>(std::move(context));
    runtime::TaskSet connections(shared->executor, "http");
    std::exception_ptr ended;
    try {
        for (;;) {
            tcp::socket socket(shared->executor);
            try {
                auto accepting = listener.async_accept(socket, asio::use_awaitable);
                co_await std::move(accepting);
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted) throw;
                log()->debug("HTTP accept error: {}", e.code().message());
                continue;
            }
            util::close_on_exec(socket.native_handle());
            boost::system::error_code ec;
            const auto remote = socket.remote_endpoint(ec);
            if (ec) continue;
            const auto kind = budget->try_acquire(remote.address());
            if (!kind) {
                socket.close(ec);
                continue;
            }
            // Answers are whole writes; nothing is gained by holding their last segment back.
            socket.set_option(tcp::no_delay(true), ec);
            SlotGuard slot(budget, *kind, remote.address());
            // A task the set refuses is dropped unstarted, and its slot with it.
            connections.spawn(handle_connection(std::move(socket), std::move(slot), shared));
        }
    } catch (...) {
        ended = std::current_exception();
    }
    // The loop is over (cancelled): no connection of this server outlives it.
    boost::system::error_code ignored;
    listener.close(ignored);
    connections.stop();
    co_await asio::this_coro::reset_cancellation_state();
    auto joining = connections.join();
    co_await std::move(joining);
    std::rethrow_exception(ended);
}

asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return base_executor(strand->get_inner_executor());
    }
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

asio::awaitable<void> run_http_server(std::uint16_t port, std::shared_ptr<storage::StoragePool> storage,
                                      std::shared_ptr<blob::BlobStore> blob_store,
                                      std::shared_ptr<runtime::Clock> clock) {
    const auto here = co_await asio::this_coro::executor;
    auto executor = base_executor(here);
    auto serving =
        serve_port(port, ServerContext{std::move(executor), std::move(storage), std::move(blob_store), std::move(clock)});
    co_await std::move(serving);
}

asio::awaitable<void> serve_port(std::uint16_t port, ServerContext context) {
    auto listener = open_listener(context.executor, port);
    log()->info("HTTP server listening on TCP port {}", port);
    auto budget = std::make_shared<HttpBudget>();
    auto serving = serve_http(std::move(listener), std::move(context), std::move(budget));
    co_await std::move(serving);
}

}  // namespace nimbrel::http
