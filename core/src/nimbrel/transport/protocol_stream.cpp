// Forwarding from the framing's stream halves to the QUIC stream halves.
#include "nimbrel/transport/protocol_stream.hpp"

namespace nimbrel::transport {

// Adapts QUIC stream halves to the framing's interface by passing calls on to the wrapped stream.
// The to_protocol overloads move a half into a heap object that the caller owns through its base
// type. Errors from reads, writes and finish reach the awaiting caller, while reset and stop
// swallow theirs.
boost::asio::awaitable<void> ProtocolSendStream::write_all(std::span<const std::uint8_t> bytes) {
    co_await stream_.write_all(bytes);
}

boost::asio::awaitable<void> ProtocolSendStream::finish() { co_await stream_.queue_finish(); }

void ProtocolSendStream::reset(std::uint64_t error_code) noexcept {
    // An exception leaving a noexcept function would end the process. A stream that tests false is
    // skipped.
    try {
        if (stream_) stream_.reset(error_code);
    } catch (...) {
    }
}

boost::asio::awaitable<std::size_t> ProtocolRecvStream::read_some(std::span<std::uint8_t> out) {
    co_return co_await stream_.read_some(out);
}

boost::asio::awaitable<void> ProtocolRecvStream::read_exact(std::span<std::uint8_t> out) {
    co_await stream_.read_exact(out);
}

void ProtocolRecvStream::stop(std::uint64_t error_code) noexcept {
    // Swallows errors for the same reason as reset.
    try {
        if (stream_) stream_.stop(error_code);
    } catch (...) {
    }
}

std::unique_ptr<protocol::SendStream> to_protocol(SendStream stream) {
    return std::make_unique<ProtocolSendStream>(std::move(stream));
}

std::unique_ptr<protocol::RecvStream> to_protocol(RecvStream stream) {
    return std::make_unique<ProtocolRecvStream>(std::move(stream));
}

protocol::BiStream to_protocol(BiStream stream) {
    return protocol::BiStream{to_protocol(std::move(stream.send)), to_protocol(std::move(stream.recv))};
}

}  // namespace nimbrel::transport
