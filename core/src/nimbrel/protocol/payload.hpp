// Writing and reading payload records as frame bodies: the compact JSON of a
// record after the type byte and length, read back under the caller's cap.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// One complete frame; the body is encoded before anything is written, so a
// failure to encode leaves the stream untouched. Long strings of the payload
// (a blob's base64 text) are written from where they are rather than copied
// into the body first, so `payload` must stay unchanged until the write
// completes. Does not finish the stream.
template <class T>
boost::asio::awaitable<void> write_typed_message(SendStream& stream, MessageType type, const T& payload) {
    const json::Pieces body = json::write_lending(payload);
    std::vector<std::span<const std::uint8_t>> parts;
    parts.reserve(2 * body.lent.size() + 1);
    body.for_each_part([&](std::string_view part) {
        parts.emplace_back(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
    });
    co_await write_frame_parts(stream, type, parts);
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
