// The frame every peer message travels in: one type byte, a 32-bit
// big-endian body length and the body. MeshKeepalive is the type byte alone.
// Pure stream code: no state, no time limits (callers put them around).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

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

// Pages mapped for one large body, unmapped when dropped.
class MappedBytes {
public:
    MappedBytes() = default;
    // Reserves `length` bytes of address space; pages are only taken as
    // they are written. Fails with std::bad_alloc.
    explicit MappedBytes(std::size_t length);
    MappedBytes(MappedBytes&& o) noexcept : data_(std::exchange(o.data_, nullptr)), length_(std::exchange(o.length_, 0)) {}
    MappedBytes& operator=(MappedBytes&& o) noexcept;
    ~MappedBytes();
    std::uint8_t* data() const { return data_; }
    // Lets [0, size) be backed by large pages where the system has them;
    // only whole large pages inside that range, so no page is taken beyond it.
    void allow_large_pages(std::size_t size);

private:
    std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
    std::size_t advised_ = 0;
};

// A frame body as read: owns its bytes.
class FrameBody {
public:
    FrameBody() = default;
    FrameBody(MallocBytes data, std::size_t size) : data_(std::move(data)), size_(size) {}
    FrameBody(MappedBytes data, std::size_t size) : mapped_(std::move(data)), size_(size) {}

    std::span<const std::uint8_t> bytes() const { return {begin(), size_}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(begin()), size_}; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* begin() const { return data_ ? data_.get() : mapped_.data(); }
    MallocBytes data_;
    MappedBytes mapped_;
    std::size_t size_ = 0;
};

// Writes type, length and body (the body may be empty). Does not finish the
// stream. Fails without writing anything when the body does not fit the
// 32-bit length; otherwise with the transport's error.
boost::asio::awaitable<void> write_frame(SendStream& stream, MessageType type,
                                         std::span<const std::uint8_t> body);

// The same for a body given as consecutive parts, written in order as if
// they were one span.
boost::asio::awaitable<void> write_frame_parts(SendStream& stream, MessageType type,
                                               std::span<const std::span<const std::uint8_t>> parts);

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

// Bodies declared at least this long are read into pages mapped for them
// alone (the same growth, counted the same way, without a copy per step),
// so a large reply does not churn the heap's pages: freeing it returns them
// at once instead of leaving the heap to trim and fault them in again.
inline constexpr std::size_t kMappedBodyFrom = std::size_t{1} << 20;

}  // namespace nimbrel::protocol
