// Writing and reading payload records as frame bodies: the compact JSON of a
// record after the type byte and length, read back under the caller's cap.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/stream.hpp"

namespace nimbrel::protocol {

// The compact JSON body of a payload record.
template <class T>
std::string encode_payload(const T& payload) {
    return json::write(payload);
}

// Reads a whole body as T: one JSON value, whitespace around it allowed.
template <class T>
T decode_payload(std::string_view body) {
    return json::read<T>(body);
}

// One complete frame; the body is built in memory first, so a failure to
// encode leaves the stream untouched. Does not finish the stream.
template <class T>
boost::asio::awaitable<void> write_typed_message(SendStream& stream, MessageType type, const T& payload) {
    const std::string body = encode_payload(payload);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    co_await write_frame(stream, type, bytes);
}

// The length, the cap check, the body and its decoding, after the caller has
// read and accepted the type byte. Errors carry the stream's, the cap's or
// the reader's text unchanged.
template <class T>
boost::asio::awaitable<T> read_payload(RecvStream& stream, std::uint64_t cap) {
    const FrameBody body = co_await read_frame_body(stream, cap);
    co_return decode_payload<T>(body.text());
}

}  // namespace nimbrel::protocol
