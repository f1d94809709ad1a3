// Answering a request: the one reply frame, then the end of the send half,
// so the requester reads exactly one frame and then the end of the stream;
// all within a limit, so that a requester that opens no window for the reply
// never keeps the stream, its task and the reply's bytes for longer.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/timeout.hpp"

namespace nimbrel::handlers {

// The reply to one request, and to a bulk one (pull, blob, replication).
inline constexpr std::chrono::seconds kRequestReplyLimit{10};
inline constexpr std::chrono::seconds kBulkReplyLimit{30};

// Fails with "reply write timed out" when `limit` passes first; the stream
// is then given up with the case.
template <class T>
boost::asio::awaitable<void> reply_and_finish(runtime::Clock& clock, std::chrono::milliseconds limit,
                                              protocol::SendStream& send, protocol::MessageType type,
                                              const T& payload) {
    auto write = [](protocol::SendStream& send, protocol::MessageType type,
                    const T& payload) -> boost::asio::awaitable<void> {
        auto writing = protocol::write_typed_message(send, type, payload);
        co_await std::move(writing);
        auto finishing = send.finish();
        co_await std::move(finishing);
    };
    auto limited = runtime::with_timeout(clock, limit, write(send, type, payload), "reply write timed out");
    co_await std::move(limited);
}

}  // namespace nimbrel::handlers
