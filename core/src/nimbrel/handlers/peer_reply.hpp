// How the peer cases answer: one typed frame, then the end of the sending
// half, all within a limit so that a requester that stops reading never
// holds a case (or the manager's lock, where the reply is written under it)
// for longer than that.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/timeout.hpp"

namespace nimbrel::handlers {

// A reply written while the manager is locked.
inline constexpr std::chrono::seconds kLockedReplyLimit{5};
// A reply written without the lock, and one request and its reply sent on
// to another peer.
inline constexpr std::chrono::seconds kReplyLimit{10};

template <class T>
boost::asio::awaitable<void> write_reply(protocol::SendStream& send, protocol::MessageType type, const T& payload) {
    auto writing = protocol::write_typed_message(send, type, payload);
    co_await std::move(writing);
    auto finishing = send.finish();
    co_await std::move(finishing);
}

// Fails with "reply write timed out" when `limit` passes first.
template <class T>
boost::asio::awaitable<void> write_reply_within(runtime::Clock& clock, std::chrono::milliseconds limit,
                                                protocol::SendStream& send, protocol::MessageType type,
                                                const T& payload) {
    auto limited = runtime::with_timeout(clock, limit, write_reply(send, type, payload), "reply write timed out");
    co_await std::move(limited);
}

}  // namespace nimbrel::handlers
