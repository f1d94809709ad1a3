// The frame every peer message travels in: one type byte, a 32-bit
// big-endian body length and the body. MeshKeepalive is the type byte alone.
// Pure stream code: no state, no time limits (callers put them around).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/stream.hpp"

namespace nimbrel::protocol {

// Memory from std::malloc, given back with std::free: a body's buffer grows
// with std::realloc, which can extend or remap a large block in place.
struct FreeDeleter {
    void operator()(std::uint8_t* p) const noexcept;
};
using MallocBytes = std::unique_ptr<std::uint8_t, FreeDeleter>;

// A frame body as read: owns its bytes.
class FrameBody {
public:
    FrameBody() = default;
    FrameBody(MallocBytes data, std::size_t size) : data_(std::move(data)), size_(size) {}

    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
    std::size_t size() const { return size_; }

private:
    MallocBytes data_;
    std::size_t size_ = 0;
};

// Writes type, length and body (the body may be empty). Does not finish the
// stream. Fails without writing anything when the body does not fit the
// 32-bit length; otherwise with the transport's error.
boost::asio::awaitable<void> write_frame(SendStream& stream, MessageType type,
                                         std::span<const std::uint8_t> body);

// Writes the single byte of a keep-alive.
boost::asio::awaitable<void> write_keepalive(SendStream& stream);

// Reads exactly one byte. An end or failure of the stream is the transport's
// error; a byte outside the table is "unknown message type: 0x{:02x}".
boost::asio::awaitable<MessageType> read_message_type(RecvStream& stream);

// Reads the length and then the body, refusing a length above `cap` with
// "payload too large: {} bytes (max {})" before reading further. The buffer
// grows with the bytes that actually arrive, so a peer that declares a large
// length and sends little makes the node hold little. Reads nothing after
// the body.
boost::asio::awaitable<FrameBody> read_frame_body(RecvStream& stream, std::uint64_t cap);

// First buffer size of a body read; later growth doubles with the data, up
// to the declared length once half of it has arrived.
inline constexpr std::size_t kInitialBodyBuffer = 1024;

}  // namespace nimbrel::protocol
