/*
 * Writes one frame on a new one-way stream under a time limit and turns failures into false. The
 * outer coroutine guards the inner one, which opens, writes and finishes in that order.
 */
#include "nimbrel/handlers/push_send.hpp"

#include <span>
#include <utility>

#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> send_once(transport::Connection conn, protocol::MessageType type,
                                std::shared_ptr<const std::string> body) {
    auto opening = conn.open_uni();
    auto stream = transport::to_protocol(co_await std::move(opening));
    // The span only views the body; this coroutine's own shared pointer keeps the bytes alive
    // until the write ends.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
    auto writing = protocol::write_frame(*stream, type, bytes);
    co_await std::move(writing);
    auto finishing = stream->finish();
    co_await std::move(finishing);
}

}  // namespace

asio::awaitable<bool> send_push(runtime::Clock& clock, transport::Connection conn, protocol::MessageType type,
                                std::shared_ptr<const std::string> body, runtime::Clock::Duration limit) {
    if (!conn) co_return false;
    try {
        auto sending = runtime::timeout(clock, limit, send_once(std::move(conn), type, std::move(body)));
        const bool sent = co_await std::move(sending);
        co_return sent;
    } catch (const std::exception& e) {
        // Cancellation must pass through, or a cancelled caller would take it for an ordinary
        // failed send and carry on.
        if (runtime::is_cancellation(e)) throw;
        co_return false;
    }
}

}  // namespace nimbrel::handlers
