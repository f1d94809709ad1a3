// The requesting side's half of one exchange: a fresh bidirectional stream
// on a connection, one frame written and the sending half finished, the
// stream handed back for the reply. No time limit of its own: every caller
// bounds the whole exchange.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"

namespace nimbrel::connection {

// Largest reply body the remote-query clients read.
inline constexpr std::uint64_t kReplyBodyMax = 64ull * 1024 * 1024;

// Ends a request whose reply is read next. The reply is what shows that the
// peer read the request, so a peer that stops the stream once it has the
// whole request (its receiving half gone before our end reached it, as when
// the end's packet was lost and is sent again) fails nothing: only a reset
// or a lost connection does.
inline boost::asio::awaitable<void> finish_request(protocol::SendStream& send) {
    try {
        auto finishing = send.finish();
        co_await std::move(finishing);
    } catch (const transport::StreamFailed& e) {
        if (e.error().kind != transport::StreamError::Kind::stopped) throw;
    }
}

template <class T>
boost::asio::awaitable<protocol::BiStream> open_request(transport::Connection conn, protocol::MessageType type,
                                                        T payload) {
    auto opening = conn.open_bi();
    auto stream = transport::to_protocol(co_await std::move(opening));
    auto writing = protocol::write_typed_message(*stream.send, type, payload);
    co_await std::move(writing);
    auto finishing = finish_request(*stream.send);
    co_await std::move(finishing);
    co_return std::move(stream);
}

}  // namespace nimbrel::connection
