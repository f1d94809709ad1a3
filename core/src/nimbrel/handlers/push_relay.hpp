// Passing one push on to several peers at once: the same bytes on a fresh
// one-way stream of each connection, at most ten sends in flight, each
// within its own limit. A peer that fails or stalls costs only its own
// send; outcomes are not reported. Never holds a lock of the node's.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/handlers/push_send.hpp"
#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"

namespace nimbrel::handlers {

inline constexpr std::size_t kMaxSendsInFlight = 10;

// Returns once every send has ended; the number that went out whole.
boost::asio::awaitable<std::size_t> send_to_each(std::shared_ptr<runtime::Clock> clock,
                                                 std::vector<transport::Connection> targets,
                                                 protocol::MessageType type, std::string body,
                                                 runtime::Clock::Duration limit = kPushSendLimit);

}  // namespace nimbrel::handlers
