// What a mesh link hands its peer's streams to. The connection layer accepts
// the streams; the node's handlers (a higher layer) implement this and are
// given to the links when the node starts. Each call runs in a task of its
// own, so one slow stream never holds up the link or another stream.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/transport/connection.hpp"

namespace nimbrel::connection {

// Where a stream came from: the authenticated peer and its connection.
struct StreamOrigin {
    ManagerHandle manager;
    NodeId peer{};
    transport::Connection conn;
};

class StreamHandler {
public:
    virtual ~StreamHandler() = default;

    // A one-way stream, unread: the handler reads its type byte itself (a
    // keep-alive is the type byte alone and is to be ignored).
    virtual boost::asio::awaitable<void> handle_uni(StreamOrigin origin, std::unique_ptr<protocol::RecvStream> stream) = 0;

    // A request stream whose type byte has been read and is a known type.
    virtual boost::asio::awaitable<void> handle_bi(StreamOrigin origin, protocol::BiStream stream,
                                                   protocol::MessageType type) = 0;
};

}  // namespace nimbrel::connection
