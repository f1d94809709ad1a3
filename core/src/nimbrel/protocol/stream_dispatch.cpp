/*
 * Turns the first byte of an incoming stream into an action by looking up the type's table row,
 * and takes the body's size limit from that same row.
 */
#include "nimbrel/protocol/stream_dispatch.hpp"

namespace nimbrel::protocol {

StreamDecision decide_stream(StreamKind kind, MessageType type) {
    const MessageTypeInfo& row = info(type);
    const StreamRole handled = kind == StreamKind::Uni ? StreamRole::Push : StreamRole::Request;
    // A type with the matching role but no handler_cap falls through to Unexpected, so the
    // dereference always has a value.
    if (row.role == handled && row.handler_cap) return {StreamAction::ReadBody, *row.handler_cap};
    // On a Bi stream a Keepalive type is Unexpected, not ignored.
    if (kind == StreamKind::Uni && row.role == StreamRole::Keepalive) return {StreamAction::Ignore};
    return {StreamAction::Unexpected};
}

std::string_view unexpected_type_warning(StreamKind kind) {
    return kind == StreamKind::Uni ? "Unexpected message type on uni-stream" : "Unexpected message type on bi-stream";
}

boost::asio::awaitable<IncomingMessage> read_incoming(RecvStream& stream, StreamKind kind) {
    const MessageType type = co_await read_message_type(stream);
    const StreamDecision decision = decide_stream(kind, type);
    IncomingMessage in{type, decision.action, {}};
    // Other decisions leave cap at 0, so it has meaning only here.
    if (decision.action == StreamAction::ReadBody) in.body = co_await read_frame_body(stream, decision.cap);
    co_return in;
}

}  // namespace nimbrel::protocol
