// The frame on the wire: header bytes, the type table, the cap checked before
// any allocation, bodies delivered in pieces, early ends and resets.
#include "nimbrel/protocol/frame.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "alloc_probe.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/util/error.hpp"
#include "run_async.hpp"

namespace nimbrel::protocol {
namespace {

namespace asio = boost::asio;
using test::run_async;
using Bytes = std::vector<std::uint8_t>;

asio::awaitable<Bytes> read_all(RecvStream& recv) {
    Bytes out;
    std::uint8_t chunk[4096];
    while (std::size_t n = co_await recv.read_some(chunk)) out.insert(out.end(), chunk, chunk + n);
    co_return out;
}

// Feeds `wire` (then a finish) to a fresh pipe and runs `read` on it.
template <typename Read>
auto read_from(Bytes wire, Read read, PipeOptions options = {}) {
    // The lambda returns the very awaitable type that read does, so one helper serves readers of
    // types, bodies and pairs. The captures by reference stay valid because run_async hands back
    // the coroutine's result before this function returns.
    return run_async([&](asio::any_io_executor ex) -> decltype(read(std::declval<RecvStream&>())) {
        auto p = make_pipe(ex, options);
        co_await p.send->write_all(wire);
        // The finish turns a read that wants more than the wire holds into an early-end error
        // instead of a wait.
        co_await p.send->finish();
        co_return co_await read(*p.recv);
    });
}

// Yields the message of the Error thrown by fn, or a marker when nothing is thrown, so refusals
// can be compared as plain text. Other exception types are not caught and fail the test.
template <typename Fn>
std::string error_text(Fn&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// The message table as the protocol defines it, typed out here rather than
// taken from the code: value, name, role, handler cap and reply cap.
struct Row {
    std::uint8_t value;
    const char* name;
    StreamRole role;
    std::optional<std::uint64_t> handler_cap;
    std::optional<std::uint64_t> reply_cap;
};
constexpr std::uint64_t M64 = 67108864;
constexpr std::uint64_t M10 = 10485760;
constexpr std::optional<std::uint64_t> no = std::nullopt;
using R = StreamRole;
// Rows must stay in ascending byte order, because TheTableHasEveryRowAsDefined compares them by
// index. InitialExchange and SocialCheckin have both caps, as the same type byte serves as request
// and as reply; two replies, ManifestRefreshResponse and GroupKeyResponse, have neither.
const Row kExpectedTable[] = {
    {0x01, "NodeListUpdate", R::Push, M64, no},
    {0x02, "InitialExchange", R::Request, M64, M64},
    {0x03, "AddressRequest", R::Request, M64, no},
    {0x04, "AddressResponse", R::Reply, no, M64},
    {0x05, "RefuseRedirect", R::Reply, no, M64},
    {0x40, "PullSyncRequest", R::Request, M64, no},
    {0x41, "PullSyncResponse", R::Reply, no, M64},
    {0x50, "ProfileUpdate", R::Push, M64, no},
    {0x51, "DeleteRecord", R::Push, M64, no},
    {0x52, "VisibilityUpdate", R::Push, M64, no},
    {0x60, "WormQuery", R::Request, M64, no},
    {0x61, "WormResponse", R::Reply, no, M64},
    {0x70, "SocialAddressUpdate", R::Push, M64, no},
    {0x71, "SocialDisconnectNotice", R::Push, M64, no},
    {0x72, "SocialCheckin", R::Request, M64, M64},
    {0x90, "BlobRequest", R::Request, 4096, no},
    {0x91, "BlobResponse", R::Reply, no, M64},
    {0x92, "ManifestRefreshRequest", R::Request, 1024, no},
    {0x93, "ManifestRefreshResponse", R::Reply, no, no},
    {0x94, "ManifestPush", R::Push, M64, no},
    {0xA1, "GroupKeyRequest", R::Request, 4096, no},
    {0xA2, "GroupKeyResponse", R::Reply, no, no},
    {0xB0, "RelayIntroduce", R::Request, M64, no},
    {0xB1, "RelayIntroduceResult", R::Reply, no, M64},
    {0xB2, "SessionRelay", R::Request, 4096, no},
    {0xB3, "MeshPrefer", R::Request, 4096, no},
    {0xB4, "CircleProfileUpdate", R::Push, M64, no},
    {0xC0, "AnchorRegister", R::Push, 4096, no},
    {0xC1, "AnchorReferralRequest", R::Request, 4096, no},
    {0xC2, "AnchorReferralResponse", R::Reply, no, 4096},
    {0xC3, "AnchorProbeRequest", R::Request, 4096, no},
    {0xC4, "AnchorProbeResult", R::Reply, no, 4096},
    {0xC5, "PortScanHeartbeat", R::Unused, no, no},
    {0xC6, "NatFilterProbe", R::Request, 256, no},
    {0xC7, "NatFilterProbeResult", R::Reply, no, 256},
    {0xD0, "BlobHeaderDiff", R::Push, M64, no},
    {0xD1, "BlobHeaderRequest", R::Request, M64, no},
    {0xD2, "BlobHeaderResponse", R::Reply, no, M64},
    {0xD3, "PostDownstreamRegister", R::Push, M64, no},
    {0xD4, "PostFetchRequest", R::Request, 4096, no},
    {0xD5, "PostFetchResponse", R::Reply, no, M64},
    {0xD6, "TcpPunchRequest", R::Request, 4096, no},
    {0xD7, "TcpPunchResult", R::Reply, no, 4096},
    {0xE0, "MeshKeepalive", R::Keepalive, no, no},
    {0xE1, "ReplicationRequest", R::Request, M64, no},
    {0xE2, "ReplicationResponse", R::Reply, no, M10},
};

TEST(Frame, WrittenBytesAreTypeLengthBody) {
    const Bytes body(300, 'x');
    const auto wire = run_async([&](asio::any_io_executor ex) -> asio::awaitable<Bytes> {
        auto p = make_pipe(ex);
        co_await write_frame(*p.send, MessageType::PullSyncResponse, body);
        co_await p.send->finish();
        co_return co_await read_all(*p.recv);
    });
    // The total is 1 type byte, 4 length bytes and 300 of body. The length counts the body alone:
    // 300 is 0x012C, sent big-endian as 00 00 01 2C after the type byte 0x41.
    ASSERT_EQ(wire.size(), 305u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), (Bytes{0x41, 0x00, 0x00, 0x01, 0x2C}));
    EXPECT_EQ(Bytes(wire.begin() + 5, wire.end()), body);

    const auto keepalive = run_async([&](asio::any_io_executor ex) -> asio::awaitable<Bytes> {
        auto p = make_pipe(ex);
        co_await write_keepalive(*p.send);
        co_await p.send->finish();
        co_return co_await read_all(*p.recv);
    });
    EXPECT_EQ(keepalive, Bytes{0xE0});
}

TEST(Frame, EveryTypeByteIsCheckedAgainstTheTable) {
    std::set<std::uint8_t> known;
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        try {
            // Accepted bytes are collected for the comparison after the loop; each other byte must
            // fail with its value as two lower-case hex digits, for example 0x0a for 10.
            const auto type = read_from({byte, 0x00}, [](RecvStream& r) { return read_message_type(r); });
            EXPECT_EQ(to_byte(type), byte);
            known.insert(byte);
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), fmt::format("unknown message type: 0x{:02x}", b));
        }
    }
    std::set<std::uint8_t> defined;
    for (const Row& row : kExpectedTable) defined.insert(row.value);
    // Comparing whole sets catches an entry missing from the reader's table as well as one too
    // many.
    EXPECT_EQ(known, defined);
    EXPECT_EQ(name(MessageType::PostFetchResponse), "PostFetchResponse");
    EXPECT_EQ(fmt::format("expected PullSyncResponse, got {}", MessageType::PostFetchResponse),
              "expected PullSyncResponse, got PostFetchResponse");
}

TEST(Frame, TypeReadFailuresComeFromTheStream) {
    // No byte at all is the stream's early end, not an unknown type.
    EXPECT_EQ(error_text([] { read_from({}, [](RecvStream& r) { return read_message_type(r); }); }),
              kStreamEndedEarly);
    // A reset before the first byte has to surface with the peer's code, not as the early end that
    // a finish gives.
    EXPECT_EQ(error_text([] {
                  run_async([](asio::any_io_executor ex) -> asio::awaitable<MessageType> {
                      auto p = make_pipe(ex);
                      p.send->reset(42);
                      co_return co_await read_message_type(*p.recv);
                  });
              }),
              "stream reset by peer: error code 42");
}

TEST(Frame, KeepaliveIsReadWithoutALength) {
    const auto rest = run_async([](asio::any_io_executor ex) -> asio::awaitable<Bytes> {
        auto p = make_pipe(ex);
        co_await write_keepalive(*p.send);
        co_await p.send->finish();
        // EXPECT is used inside coroutines because ASSERT contains a plain return, which a
        // coroutine body does not allow.
        EXPECT_EQ(co_await read_message_type(*p.recv), MessageType::MeshKeepalive);
        co_return co_await read_all(*p.recv);  // nothing was consumed past the byte
    });
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(info(MessageType::MeshKeepalive).handler_cap, std::nullopt);
}

TEST(Frame, TheTableHasEveryRowAsDefined) {
    // Both sizes are asserted, not just expected: the loop indexes up to 45 in each table, and a
    // shorter one would be read out of bounds.
    ASSERT_EQ(std::size(kExpectedTable), 46u);
    ASSERT_EQ(message_types().size(), 46u);
    for (std::size_t i = 0; i < 46; ++i) {
        const Row& want = kExpectedTable[i];
        const MessageTypeInfo& got = message_types()[i];  // in ascending byte order
        EXPECT_EQ(to_byte(got.type), want.value) << want.name;
        EXPECT_EQ(got.name, want.name) << want.name;
        EXPECT_EQ(got.role, want.role) << want.name;
        EXPECT_EQ(got.handler_cap, want.handler_cap) << want.name;
        EXPECT_EQ(got.reply_cap, want.reply_cap) << want.name;
        const auto by_byte = message_type_from_byte(want.value);
        ASSERT_TRUE(by_byte.has_value()) << want.name;
        EXPECT_EQ(name(*by_byte), want.name);
        // Compares addresses: the lookup by type must give a reference to the table's own row, not
        // to a copy.
        EXPECT_EQ(&info(*by_byte), &got);
    }
    // The readers' caps that differ from a type's usual one.
    EXPECT_EQ(kBlobFetchResponseCap, 15728640u);
    EXPECT_EQ(kGrowthLoopAddressResponseCap, 4096u);
    EXPECT_EQ(kSendToPeerBiReplyCap, 10485760u);
}

// Builds a length field and body without a type byte. The declared length is independent of the
// body's size, so a test can declare more than it sends. The shifts put the high byte first: 257
// becomes 00 00 01 01.
Bytes framed_length(std::uint32_t n, std::string_view body) {
    Bytes b{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST(Frame, BodyLengthIsCheckedAgainstTheCap) {
    const auto read256 = [](RecvStream& r) { return read_frame_body(r, 256); };
    const std::string at_cap(256, ' ');
    // The cap is inclusive: 256 bytes pass, while 257 are refused below.
    EXPECT_EQ(read_from(framed_length(256, at_cap), read256).size(), 256u);
    // Refused from the length alone: the body bytes are never needed.
    EXPECT_EQ(error_text([&] { read_from(framed_length(257, ""), read256); }),
              "payload too large: 257 bytes (max 256)");
    // The largest length the field can hold. It must be treated as unsigned: read as a signed
    // 32-bit number it would be -1 and slip under the cap.
    EXPECT_EQ(error_text([&] { read_from(framed_length(0xFFFFFFFF, ""), [](RecvStream& r) {
                  return read_frame_body(r, kCap64MiB);
              }); }),
              "payload too large: 4294967295 bytes (max 67108864)");
    // A zero length is a valid empty body, even with the stream finished right after it.
    EXPECT_EQ(read_from(framed_length(0, ""), read256).size(), 0u);
    // Short length field and short body are early ends.
    EXPECT_EQ(error_text([&] { read_from({0x00, 0x00}, read256); }), kStreamEndedEarly);
    EXPECT_EQ(error_text([&] { read_from(framed_length(10, "abc"), read256); }), kStreamEndedEarly);
}

TEST(Frame, BodyArrivingInPiecesIsReassembledAndNothingAfterItIsRead) {
    std::string body(100000, '\0');
    // The letters repeat every 26 bytes and a 777-byte piece is 29 repeats plus 23, so a piece
    // lost or doubled shifts the pattern and shows in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    auto wire = framed_length(static_cast<std::uint32_t>(body.size()), body);
    wire.push_back('!');
    const auto [got, rest] = read_from(
        wire,
        [](RecvStream& r) -> asio::awaitable<std::pair<std::string, Bytes>> {
            auto b = co_await read_frame_body(r, kCap64MiB);
            auto rest = co_await read_all(r);
            co_return std::pair{std::string(b.text()), std::move(rest)};
        },
        {.max_read_chunk = 777});
    EXPECT_EQ(got, body);
    EXPECT_EQ(rest, Bytes{'!'});
}

TEST(Frame, DeclaredLengthIsNotAllocatedUpFront) {
    // A peer declares 64 MiB and sends 10 bytes, then stalls: the reader must
    // hold about what arrived, not the declared size. The whole heap is
    // measured, so the check holds however the body buffer is allocated.
    asio::io_context io;
    // Uses an io_context of its own instead of run_async, since the test has to stop and measure
    // while the read is still pending.
    auto p = make_pipe(io.get_executor());
    std::string outcome;
    // The baseline is taken after the pipe exists, so the difference covers the reader, what it
    // buffers and the bytes in transit.
    const std::size_t before = test::heap_in_use();
    asio::co_spawn(io, read_frame_body(*p.recv, kCap64MiB), [&](std::exception_ptr e, FrameBody) {
        try {
            if (e) std::rethrow_exception(e);
            outcome = "read";
        } catch (const Error& err) {
            outcome = err.what();
        }
    });
    // Sends the length and 10 bytes, then neither finishes nor resets, which leaves the reader
    // waiting for the rest.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        const auto wire = framed_length(kCap64MiB, "0123456789");
        co_await p.send->write_all(wire);
    }, asio::detached);
    // poll runs what is ready and returns without blocking, whereas run would wait for the
    // unfinished read. The loop repeats until a pass runs no handler.
    while (io.poll() != 0) {
    }  // until the reader waits for more
    const std::size_t held = test::heap_in_use() - before;
    EXPECT_EQ(outcome, "");
    // 256 KiB is 1/256 of the declared 64 MiB: room for a first buffer and the coroutines, but not
    // for the declared size.
    EXPECT_LT(held, std::size_t{256} << 10);
    // The reset wakes the waiting reader so that its coroutine ends while the pipe and the outcome
    // string still exist. restart clears any stopped state left by poll, with which run would
    // return at once.
    p.send->reset(1);
    io.restart();
    io.run();
    EXPECT_EQ(outcome, "stream reset by peer: error code 1");
}

TEST(Frame, LargeBodyArrivesWholeThroughEveryGrowthStep) {
    // Sizes around each doubling of the buffer, in pieces of odd sizes, so
    // that every growth step moves bytes already read.
    // Bodies from kMappedBodyFrom are read into pages of their own, those
    // over 16 MiB into a mapping that is not kept for the next body.
    for (const std::size_t size : {kInitialBodyBuffer - 1, kInitialBodyBuffer, kInitialBodyBuffer + 1,
                                   kMappedBodyFrom - 1, kMappedBodyFrom, std::size_t{3} << 20,
                                   (std::size_t{1} << 22) + 7, (std::size_t{17} << 20) + 3}) {
        Bytes body(size);
        // The term i * 7 alone repeats every 256 bytes; adding i / 251 breaks that, so offset 0
        // holds 0 and offset 256 holds 1. A block moved to the wrong place during growth then
        // differs.
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        Bytes wire = framed_length(static_cast<std::uint32_t>(size), "");
        wire.insert(wire.end(), body.begin(), body.end());
        const auto got = read_from(
            wire,
            [](RecvStream& r) -> asio::awaitable<Bytes> {
                const FrameBody b = co_await read_frame_body(r, kCap64MiB);
                co_return Bytes(b.bytes().begin(), b.bytes().end());
            },
            {.max_read_chunk = 65521});
        EXPECT_TRUE(got == body) << size;
    }
}

}  // namespace
}  // namespace nimbrel::protocol
