// What the receiving side does with a stream, by the kind of stream and the
// role of the type that opens it: one-way streams carry pushes (and the bare
// keep-alive byte), bidirectional streams carry requests; anything else is
// unexpected there, gets a warning and no reply, and is no error. The
// handlers of both stream kinds decide through this one table.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/stream.hpp"

namespace nimbrel::protocol {

enum class StreamKind : std::uint8_t { Uni, Bi };

enum class StreamAction : std::uint8_t {
    ReadBody,    // read the body under `cap` and hand it to the type's handler
    Ignore,      // the keep-alive: read nothing more, log nothing
    Unexpected,  // read nothing more, warn with unexpected_type_warning, no reply
};

struct StreamDecision {
    StreamAction action;
    std::uint64_t cap = 0;  // the handler's cap, for ReadBody
};

StreamDecision decide_stream(StreamKind kind, MessageType type);

// "Unexpected message type on uni-stream" / "... on bi-stream", logged with
// the field msg_type (the type's name).
std::string_view unexpected_type_warning(StreamKind kind);

// An incoming stream's opening: its type, the decision, and for ReadBody
// the body read under the handler's cap (empty otherwise).
struct IncomingMessage {
    MessageType type;
    StreamAction action;
    FrameBody body;
};

// Reads the type byte and, when the decision is ReadBody, the body. Fails
// with the stream's error, "unknown message type: 0x{:02x}" or the cap's
// "payload too large" text.
boost::asio::awaitable<IncomingMessage> read_incoming(RecvStream& stream, StreamKind kind);

}  // namespace nimbrel::protocol
