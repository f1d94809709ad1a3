// Large payloads on the wire: a frame written with its long strings lent is
// byte for byte the frame of the compact body, and a large body read into
// its own pages comes back whole, holds only what arrived, and is refused
// with the same errors as one read from memory.
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/blob_data.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/util/error.hpp"
#include "run_async.hpp"

namespace nimbrel::protocol {
namespace {

namespace asio = boost::asio;
using test::run_async;
using Bytes = std::vector<std::uint8_t>;

Bytes frame_of(MessageType type, std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes b{to_byte(type), static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + i / 509);
    return b;
}

// Everything write_typed_message puts on a pipe read in small pieces.
template <class T>
Bytes written(MessageType type, const T& payload) {
    return run_async([&](asio::any_io_executor ex) -> asio::awaitable<Bytes> {
        auto p = make_pipe(ex, {.capacity = 1 << 16, .max_read_chunk = 4093, .frame_budget = {}});
        Bytes out;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            co_await write_typed_message(*p.send, type, payload);
            co_await p.send->finish();
        }, asio::detached);
        std::uint8_t chunk[8192];
        while (std::size_t n = co_await p.recv->read_some(chunk)) out.insert(out.end(), chunk, chunk + n);
        co_return out;
    });
}

BlobResponsePayload found_reply(std::string data_b64) {
    BlobResponsePayload r;
    r.cid[0] = 9;
    r.found = true;
    r.data_b64 = std::move(data_b64);
    r.cdn_registered = true;
    return r;
}

// The largest blob whose found reply above still fits the blob-fetch cap.
std::size_t largest_blob_under_cap() {
    const std::size_t rest = encode_payload(found_reply("")).size();
    return (kBlobFetchResponseCap - rest) / 4 * 3;
}

TEST(LargePayload, ALentWriteIsTheFrameOfTheCompactBody) {
    const std::size_t lend = json::Writer::kLendFrom;
    // Blob sizes: empty, each padding case, base64 text just under and at the
    // size from which it is lent, and the largest reply the fetch accepts.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                   lend / 4 * 3 - 3, lend / 4 * 3, lend / 4 * 3 + 1, largest_blob_under_cap()}) {
        const auto reply = found_reply(encode_blob_data(pattern(size)));
        const Bytes wire = written(MessageType::BlobResponse, reply);
        ASSERT_TRUE(wire == frame_of(MessageType::BlobResponse, encode_payload(reply))) << size;
        EXPECT_LE(wire.size() - 5, kBlobFetchResponseCap) << size;
    }
    // Long strings with escapes are copied and escaped as ever; lent and
    // copied ones mix in one body in their order.
    std::string escaped(lend + 10, 'q');
    escaped[7] = '"';
    escaped[lend] = '\n';
    std::string with_control(lend, 'z');
    with_control.back() = '\x01';
    const std::vector<std::string> mixed{std::string(lend, 'a'), "short", escaped, std::string(lend * 2 + 1, 'b'),
                                         with_control, std::string(lend - 1, 'c'), "\xC3\xA9" + std::string(lend, 'd')};
    const Bytes wire = written(MessageType::BlobResponse, mixed);
    EXPECT_TRUE(wire == frame_of(MessageType::BlobResponse, json::write(mixed)));
}

TEST(LargePayload, ALentWriteLeavesTheStreamUntouchedWhenTheBodyCannotBeFramed) {
    // Nothing is written before the whole length is known to fit.
    const std::string body = json::write(std::vector<std::string>{std::string(json::Writer::kLendFrom, 'x')});
    auto outcome = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::string, Bytes>> {
        auto p = make_pipe(ex);
        const std::span<const std::uint8_t> part(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        std::vector<std::span<const std::uint8_t>> parts(std::size_t{1} << 16, part);  // over 4 GiB in all
        std::string error;
        try {
            co_await write_frame_parts(*p.send, MessageType::BlobResponse, parts);
        } catch (const Error& e) {
            error = e.what();
        }
        co_await p.send->finish();
        Bytes rest;
        std::uint8_t chunk[64];
        while (std::size_t n = co_await p.recv->read_some(chunk)) rest.insert(rest.end(), chunk, chunk + n);
        co_return std::pair{error, rest};
    });
    EXPECT_EQ(outcome.first, "payload too large to send: " + std::to_string(body.size() << 16) + " bytes");
    EXPECT_TRUE(outcome.second.empty());
}

// Reads one BlobResponse frame from `wire` and decodes its blob; the bytes,
// or the error's text.
struct Fetched {
    Bytes bytes;
    std::string error;
};

Fetched fetch_from(const Bytes& wire, bool reset_after = false) {
    return run_async([&](asio::any_io_executor ex) -> asio::awaitable<Fetched> {
        auto p = make_pipe(ex, {.capacity = 1 << 20, .max_read_chunk = 65521, .frame_budget = {}});
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            co_await p.send->write_all(wire);
            if (reset_after) {
                p.send->reset(1);
            } else {
                co_await p.send->finish();
            }
        }, asio::detached);
        Fetched f;
        try {
            if (co_await read_message_type(*p.recv) != MessageType::BlobResponse) throw Error("wrong type");
            const auto reply = co_await read_payload<BlobResponsePayload>(*p.recv, kBlobFetchResponseCap);
            f.bytes = decode_blob_data(reply.data_b64);
        } catch (const Error& e) {
            f.error = e.what();
        }
        co_return f;
    });
}

// The error the same body gives when decoded from memory.
std::string error_in_memory(std::string_view body) {
    try {
        (void)decode_blob_data(decode_payload<BlobResponsePayload>(body).data_b64);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(LargePayload, ALargeBodyComesBackWholeAndMalformedOnesFailAsFromMemory) {
    for (const std::size_t size : {kMappedBodyFrom / 4 * 3 - 300, kMappedBodyFrom / 4 * 3, largest_blob_under_cap()}) {
        const Bytes blob = pattern(size);
        const std::string body = encode_payload(found_reply(encode_blob_data(blob)));
        const Fetched f = fetch_from(frame_of(MessageType::BlobResponse, body));
        EXPECT_EQ(f.error, "") << size;
        EXPECT_TRUE(f.bytes == blob) << size;
    }
    const std::string good = encode_payload(found_reply(encode_blob_data(pattern(3u << 20))));
    const std::size_t data_at = good.find("\"data_b64\":\"") + 12;
    std::string bad_char = good;
    bad_char[data_at + 2'000'000] = '*';
    std::string escaped_data = good;
    escaped_data.replace(data_at + 10, 1, "\\u002A");
    std::string bad_utf8 = good;
    bad_utf8[data_at + 1'500'000] = '\xFF';
    const std::string truncated = good.substr(0, good.size() - 1);
    std::string newline_then_junk = good;
    newline_then_junk.insert(data_at - 12, "\n ");
    newline_then_junk.insert(newline_then_junk.size() - 1, ",]");
    for (const std::string& body : {bad_char, escaped_data, bad_utf8, truncated, newline_then_junk}) {
        const std::string expected = error_in_memory(body);
        ASSERT_NE(expected, "");
        EXPECT_EQ(fetch_from(frame_of(MessageType::BlobResponse, body)).error, expected);
    }
    // The length against the cap, and bodies that end or are reset early.
    Bytes over = frame_of(MessageType::BlobResponse, "");
    const auto cap_plus_one = static_cast<std::uint32_t>(kBlobFetchResponseCap + 1);
    for (int i = 0; i < 4; ++i) over[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>(cap_plus_one >> (24 - 8 * i));
    EXPECT_EQ(fetch_from(over).error, "payload too large: " + std::to_string(cap_plus_one) + " bytes (max " +
                                          std::to_string(kBlobFetchResponseCap) + ")");
    Bytes short_body = frame_of(MessageType::BlobResponse, good);
    short_body.resize(short_body.size() - 1000);
    EXPECT_EQ(fetch_from(short_body).error, kStreamEndedEarly);
    EXPECT_EQ(fetch_from(short_body, true).error, "stream reset by peer: error code 1");
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * 4096;
}

TEST(LargePayload, ALargeDeclaredBodyHoldsAboutWhatArrived) {
    // Declared at the largest cap, one megabyte and a bit sent, then a stall:
    // the pages held follow the bytes, not the declared length.
    asio::io_context io;
    auto p = make_pipe(io.get_executor());
    std::string outcome;
    Bytes wire{0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) wire[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kCap64MiB >> (24 - 8 * i));
    const Bytes sent = pattern((1u << 20) + 4096);
    wire.insert(wire.end(), sent.begin(), sent.end());
    // Counted from here: the test's own two copies of the bytes are not the reader's.
    const std::size_t before = resident_bytes();
    asio::co_spawn(io, read_frame_body(*p.recv, kCap64MiB), [&](std::exception_ptr e, FrameBody) {
        try {
            if (e) std::rethrow_exception(e);
            outcome = "read";
        } catch (const Error& err) {
            outcome = err.what();
        }
    });
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await p.send->write_all(wire); }, asio::detached);
    while (io.poll() != 0) {
    }
    const std::size_t held = resident_bytes() - before;
    EXPECT_EQ(outcome, "");
    // What the process holds besides the body's pages varies from run to
    // run (the test pipe's buffer as it grows, blocks the sanitizer's
    // allocator keeps a while after they are freed): up to about 5 MiB was
    // seen with eight runs at once. A body held at its declared size would
    // be 64 MiB.
    EXPECT_LT(held, (std::size_t{8} << 20)) << "the pipe's copy, the body's pages and little else";
    p.send->reset(1);
    io.restart();
    io.run();
    EXPECT_EQ(outcome, "stream reset by peer: error code 1");
}

}  // namespace
}  // namespace nimbrel::protocol
