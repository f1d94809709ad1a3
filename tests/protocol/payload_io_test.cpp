// Payload records through the framing: exact frame bytes, the cap against the
// declared length (equal is fine, one more is refused unread), empty and
// padded bodies, and nothing read past the frame.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/util/error.hpp"
#include "run_async.hpp"

namespace nimbrel::protocol {
namespace {

namespace asio = boost::asio;
using test::run_async;
using Bytes = std::vector<std::uint8_t>;

// Builds a frame by hand, so the reader is tested against bytes that do not come from the writer.
// The layout is one type byte, the body length in four bytes with the highest first, then the
// body. A body of 257 bytes gets the length bytes 00 00 01 01.
Bytes frame_bytes(MessageType type, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes b{to_byte(type), static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Reads until read_some returns zero, so the send side must have been finished first, as both
// callers do. Any amount may come back per call, which is why just the first n bytes of the chunk
// are appended.
asio::awaitable<Bytes> drain(RecvStream& recv) {
    Bytes out;
    std::uint8_t chunk[1024];
    while (std::size_t n = co_await recv.read_some(chunk)) out.insert(out.end(), chunk, chunk + n);
    co_return out;
}

struct ReadOutcome {
    std::string error;  // empty when the payload was read
    // Keeps its default value when error is set.
    NatFilterProbePayload payload;
    Bytes rest;         // what was left on the stream after the attempt
};

// The wire is taken by value because the coroutine may suspend: the copy lives in its frame, while
// a reference to a caller's temporary might not last that long.
asio::awaitable<ReadOutcome> read_probe(asio::any_io_executor ex, Bytes wire, std::uint64_t cap) {
    auto p = make_pipe(ex);
    co_await p.send->write_all(wire);
    co_await p.send->finish();
    ReadOutcome out;
    try {
        // The type byte has to be consumed first, since read_payload starts at the length that
        // follows it.
        EXPECT_EQ(co_await read_message_type(*p.recv), MessageType::NatFilterProbe);
        out.payload = co_await read_payload<NatFilterProbePayload>(*p.recv, cap);
    } catch (const Error& e) {
        out.error = e.what();
    }
    // Runs after a refusal as well as after a success, so the caller can see how far the reader
    // got in either case.
    out.rest = co_await drain(*p.recv);
    co_return out;
}

TEST(PayloadIo, FrameOfARecordIsTypeLengthAndCompactBody) {
    NatFilterProbePayload probe;
    // 255 in each place gives the longest written id: 32 * 3 digits, 31 commas and 2 brackets make
    // 129 characters, and the key with its braces adds 12, for 141.
    probe.node_id.fill(255);
    const auto wire = run_async([&](asio::any_io_executor ex) -> asio::awaitable<Bytes> {
        auto p = make_pipe(ex);
        co_await write_typed_message(*p.send, MessageType::NatFilterProbe, probe);
        co_await p.send->finish();
        co_return co_await drain(*p.recv);
    });
    // The longest form of this body is 141 bytes, well inside its 256 cap.
    ASSERT_EQ(wire.size(), 5u + 141u);
    // The last four bytes are the body length, 141, which is 0x8D.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), (Bytes{0xC6, 0x00, 0x00, 0x00, 0x8D}));
    EXPECT_EQ(std::string(wire.begin() + 5, wire.end()), encode_payload(probe));

    const auto back = run_async([&](asio::any_io_executor ex) { return read_probe(ex, wire, 256); });
    EXPECT_EQ(back.error, "");
    EXPECT_EQ(back.payload, probe);
}

TEST(PayloadIo, CapAgainstTheDeclaredLength) {
    NatFilterProbePayload probe;
    probe.node_id.fill(7);
    const std::string body = encode_payload(probe);
    // With 7 in each place the body is 77 characters, so 179 spaces bring it to exactly 256.
    const std::string at_cap = body + std::string(256 - body.size(), ' ');  // trailing whitespace is allowed
    const auto ok = run_async([&](asio::any_io_executor ex) {
        return read_probe(ex, frame_bytes(MessageType::NatFilterProbe, at_cap), 256);
    });
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.payload, probe);

    // One more space makes 257, and the refusal comes from the declared length alone, before the
    // content is looked at.
    const auto over = run_async([&](asio::any_io_executor ex) {
        return read_probe(ex, frame_bytes(MessageType::NatFilterProbe, at_cap + " "), 256);
    });
    EXPECT_EQ(over.error, "payload too large: 257 bytes (max 256)");
    // The type byte and the four length bytes are gone, and the whole body is still on the stream.
    EXPECT_EQ(over.rest.size(), 257u);  // the body stayed unread

    // A length of zero passes the cap and fails later, as a text without a value, so the message
    // must not be the one about size.
    const auto empty = run_async([&](asio::any_io_executor ex) {
        return read_probe(ex, frame_bytes(MessageType::NatFilterProbe, ""), 256);
    });
    EXPECT_NE(empty.error, "");
    EXPECT_EQ(empty.error.find("payload too large"), std::string::npos);

    const auto trailing = run_async([&](asio::any_io_executor ex) {
        return read_probe(ex, frame_bytes(MessageType::NatFilterProbe, body + " x"), 256);
    });
    EXPECT_NE(trailing.error, "");

    // Nothing past the frame is consumed.
    auto wire = frame_bytes(MessageType::NatFilterProbe, body);
    // Stands for the first byte of a following frame; it must still be on the stream after the
    // payload has been read.
    wire.push_back(0xE0);
    const auto followed = run_async([&](asio::any_io_executor ex) { return read_probe(ex, wire, 256); });
    EXPECT_EQ(followed.error, "");
    EXPECT_EQ(followed.rest, Bytes{0xE0});
}

TEST(PayloadIo, AnchorRegisterCapIsSmallerThanAPushOfTheSameSize) {
    // 4097 bytes: over the anchor registration cap, within the 64 MiB cap of
    // other pushes.
    AnchorRegisterPayload reg;
    reg.node_id.fill(1);
    reg.addresses.push_back("");
    // Measured with one empty address in place, so the quotes and brackets are already counted.
    // Each letter added then lengthens the text by exactly one byte, since a plain letter needs no
    // escape.
    const std::size_t base = encode_payload(reg).size();
    reg.addresses[0].assign(4097 - base, 'a');
    ASSERT_EQ(encode_payload(reg).size(), 4097u);
    const auto wire = frame_bytes(MessageType::AnchorRegister, encode_payload(reg));
    // Reads the same bytes as the same record each time and varies just the cap looked up for the
    // given type. The type byte in the frame stays AnchorRegister and is read and dropped.
    const auto read_with = [&](MessageType as) {
        return run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
            auto p = make_pipe(ex);
            co_await p.send->write_all(wire);
            co_await p.send->finish();
            (void)co_await read_message_type(*p.recv);
            try {
                (void)co_await read_payload<AnchorRegisterPayload>(*p.recv, *info(as).handler_cap);
            } catch (const Error& e) {
                co_return e.what();
            }
            co_return "";
        });
    };
    EXPECT_EQ(read_with(MessageType::AnchorRegister), "payload too large: 4097 bytes (max 4096)");
    // An empty result means that the payload was read, so size was the sole reason for the refusal
    // above.
    EXPECT_EQ(read_with(MessageType::ProfileUpdate), "");
}

}  // namespace
}  // namespace nimbrel::protocol
