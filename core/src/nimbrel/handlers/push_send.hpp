// Passing a push on: one frame alone on a fresh one-way stream of a
// connection copied out of the manager's tables, sent after the manager's
// lock is released and within a time limit, so that a peer that never opens
// or drains its streams holds up nothing but its own send.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"

namespace nimbrel::handlers {

// One send: opening the stream, writing the frame and finishing it.
inline constexpr std::chrono::milliseconds kPushSendLimit{10'000};

// True when the frame was written and the stream finished within `limit`.
// Every failure of the peer or the transport is false, never an error; only
// the caller's own cancellation propagates.
// The body is shared by the sends of one message and lives until the last ends.
boost::asio::awaitable<bool> send_push(runtime::Clock& clock, transport::Connection conn,
                                       protocol::MessageType type, std::shared_ptr<const std::string> body,
                                       runtime::Clock::Duration limit = kPushSendLimit);

inline boost::asio::awaitable<bool> send_push(runtime::Clock& clock, transport::Connection conn,
                                              protocol::MessageType type, std::string body,
                                              runtime::Clock::Duration limit = kPushSendLimit) {
    return send_push(clock, std::move(conn), type, std::make_shared<const std::string>(std::move(body)), limit);
}

}  // namespace nimbrel::handlers
