// The walk of decrypted frames for a peer's STOP_SENDING, on hand-made
// payloads: runs of padding skipped whole, frames around it, truncation, and
// the packet types whose frames are not walked at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/transport/frame_scan.hpp"

namespace nimbrel::transport::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Found = std::vector<std::pair<std::int64_t, std::uint64_t>>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes padding(std::size_t n) { return Bytes(n, 0x00); }
// STOP_SENDING with a one-byte stream id and a two-byte code.
Bytes stop_sending(std::uint8_t id, std::uint16_t code) {
    return {0x05, id, static_cast<std::uint8_t>(0x40 | (code >> 8)), static_cast<std::uint8_t>(code & 0xff)};
}
const Bytes kPing{0x01};
// ACK: largest 9, delay 0, one extra range (gap 1, length 2), first range 3.
const Bytes kAck{0x02, 0x09, 0x00, 0x01, 0x03, 0x01, 0x02};
// STREAM with offset and length: id 4, offset 0, 3 bytes.
const Bytes kStreamWithLength{0x0e, 0x04, 0x00, 0x03, 'a', 'b', 'c'};
// STREAM without a length runs to the end of the packet.
const Bytes kStreamToEnd{0x08, 0x04, 'x', 'y', 0x05, 0x01, 0x01};

TEST(TransportFrameScan, FindsEveryStopSendingAroundPaddingAndOtherFrames) {
    struct Case {
        std::string name;
        Bytes payload;
        Found want;
    };
    const std::vector<Case> cases = {
        {"alone", stop_sending(4, 7), {{4, 7}}},
        {"after a long run of padding", padding(1300) + stop_sending(8, 300), {{8, 300}}},
        {"padding on both sides", padding(3) + stop_sending(8, 1) + padding(900), {{8, 1}}},
        {"between ping, ack and padding", kPing + padding(17) + kAck + stop_sending(12, 2) + padding(5),
         {{12, 2}}},
        {"two, padding between", stop_sending(1, 1) + padding(40) + stop_sending(5, 9), {{1, 1}, {5, 9}}},
        {"after a stream frame with a length", kStreamWithLength + padding(2) + stop_sending(3, 4), {{3, 4}}},
        {"only padding", padding(1200), {}},
        {"empty", {}, {}},
        {"inside the data of a stream frame without length", kStreamToEnd, {}},
        {"truncated after the stream id", padding(10) + Bytes{0x05, 0x04}, {}},
        {"after a frame type the walk does not know", padding(4) + Bytes{0x3f} + stop_sending(4, 7), {}},
    };
    for (const auto& c : cases) {
        Found found;
        find_stop_sending(c.payload.data(), c.payload.size(), found);
        EXPECT_EQ(found, c.want) << c.name;
    }
}

TEST(TransportFrameScan, OnlyInitialAndHandshakeHeadersAreLeftUnwalked) {
    struct Case {
        std::string name;
        Bytes header;
        bool want;
    };
    const Bytes v1{0x00, 0x00, 0x00, 0x01};
    const Bytes v2_draft{0x70, 0x9a, 0x50, 0xc4};
    const Bytes draft29{0xff, 0x00, 0x00, 0x1d};
    const std::vector<Case> cases = {
        {"v1 Initial", Bytes{0xc3} + v1, true},
        {"v1 Initial, fixed bit greased", Bytes{0x83} + v1, true},
        {"v1 0-RTT", Bytes{0xd3} + v1, false},
        {"v1 Handshake", Bytes{0xe3} + v1, true},
        {"v2 draft Initial", Bytes{0xd3} + v2_draft, true},
        {"v2 draft 0-RTT", Bytes{0xe3} + v2_draft, false},
        {"v2 draft Handshake", Bytes{0xf3} + v2_draft, true},
        {"another version", Bytes{0xc3} + draft29, false},
        {"short header", Bytes{0x43, 0x00, 0x00, 0x00, 0x01, 0x02}, false},
        {"long header cut before its version ends", Bytes{0xc3, 0x00, 0x00, 0x00}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_initial_or_handshake(c.header.data(), c.header.size()), c.want) << c.name;
    }
}

}  // namespace
}  // namespace nimbrel::transport::quic
