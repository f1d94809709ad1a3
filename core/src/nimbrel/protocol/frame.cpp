// Frame writing and reading over the abstract stream halves.
#include "nimbrel/protocol/frame.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "nimbrel/runtime/byte_budget.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {

void FreeDeleter::operator()(std::uint8_t* p) const noexcept { std::free(p); }

boost::asio::awaitable<void> write_frame(SendStream& stream, MessageType type,
                                         std::span<const std::uint8_t> body) {
    if (body.size() > std::numeric_limits<std::uint32_t>::max())
        throw Error(fmt::format("payload too large to send: {} bytes", body.size()));
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::array<std::uint8_t, 5> header{to_byte(type), static_cast<std::uint8_t>(n >> 24),
                                             static_cast<std::uint8_t>(n >> 16),
                                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    co_await stream.write_all(header);
    if (!body.empty()) co_await stream.write_all(body);
}

boost::asio::awaitable<void> write_keepalive(SendStream& stream) {
    const std::uint8_t byte = to_byte(MessageType::MeshKeepalive);
    co_await stream.write_all({&byte, 1});
}

boost::asio::awaitable<MessageType> read_message_type(RecvStream& stream) {
    std::uint8_t byte = 0;
    co_await stream.read_exact({&byte, 1});
    const auto type = message_type_from_byte(byte);
    if (!type) throw Error(fmt::format("unknown message type: 0x{:02x}", byte));
    co_return *type;
}

boost::asio::awaitable<FrameBody> read_frame_body(RecvStream& stream, std::uint64_t cap) {
    std::array<std::uint8_t, 4> prefix{};
    co_await stream.read_exact(prefix);
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length > cap) throw Error(fmt::format("payload too large: {} bytes (max {})", length, cap));

    // Never trust the declared length for the allocation: grow with the
    // bytes received, reading straight into the spare room. realloc keeps
    // the pages already filled (a large block is remapped, not copied), so a
    // body of many megabytes is not copied and faulted in once per doubling.
    // The buffer's bytes count against the stream's budget while the frame
    // is read; past it the read waits (or fails when it never could go on).
    runtime::ByteReservation held(stream.frame_budget());
    MallocBytes data;
    std::size_t capacity = 0;
    std::size_t size = 0;
    while (size < length) {
        if (size == capacity) {
            const std::size_t grown = std::min<std::size_t>(length, std::max(kInitialBodyBuffer, capacity * 2));
            co_await held.grow_to(grown);
            auto* bigger = static_cast<std::uint8_t*>(std::realloc(data.get(), grown));
            if (bigger == nullptr) throw std::bad_alloc();
            (void)data.release();
            data.reset(bigger);
            capacity = grown;
        }
        const std::size_t n = co_await stream.read_some({data.get() + size, std::min<std::size_t>(capacity, length) - size});
        if (n == 0) throw Error(kStreamEndedEarly);
        size += n;
    }
    co_return FrameBody(std::move(data), size);
}

}  // namespace nimbrel::protocol
