// The frame reader over the in-memory pipe, fed arbitrary bytes delivered in
// small pieces: never crashes, never returns more than the cap allows, and a
// body that is read is exactly the bytes after the length field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/util/error.hpp"

namespace asio = boost::asio;
using namespace nimbrel::protocol;

namespace {

asio::awaitable<void> feed(SendStream& send, const std::uint8_t* data, std::size_t size) {
    co_await send.write_all({data, size});
    co_await send.finish();
}

asio::awaitable<void> read_one(RecvStream& recv, const std::uint8_t* data, std::size_t size) {
    const MessageType type = co_await read_message_type(recv);
    if (type == MessageType::MeshKeepalive) co_return;
    const auto& row = info(type);
    const std::uint64_t cap = row.handler_cap ? *row.handler_cap : row.reply_cap ? *row.reply_cap : 4096;
    const FrameBody body = co_await read_frame_body(recv, cap);
    if (body.size() > cap || size < 5 + body.size()) std::abort();
    if (body.size() > 0 && std::memcmp(body.bytes().data(), data + 5, body.size()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    // The first byte picks how the pipe hands the data over.
    const std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
    auto pipe = make_pipe(io.get_executor(), {.capacity = 4096, .max_read_chunk = chunk});
    const std::uint8_t* frame = size > 0 ? data + 1 : data;
    const std::size_t frame_size = size > 0 ? size - 1 : 0;
    asio::co_spawn(io, feed(*pipe.send, frame, frame_size), [](std::exception_ptr) {});
    asio::co_spawn(io, read_one(*pipe.recv, frame, frame_size), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const nimbrel::Error&) {
        }
    });
    io.run();
    return 0;
}
