// Answering a request: the one reply frame, then the end of the send half,
// so the requester reads exactly one frame and then the end of the stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/stream.hpp"

namespace nimbrel::handlers {

template <class T>
boost::asio::awaitable<void> reply_and_finish(protocol::SendStream& send, protocol::MessageType type,
                                              const T& payload) {
    auto writing = protocol::write_typed_message(send, type, payload);
    co_await std::move(writing);
    auto finishing = send.finish();
    co_await std::move(finishing);
}

}  // namespace nimbrel::handlers
