// The frame walk for a peer's STOP_SENDING (see frame_scan.hpp).
#include "nimbrel/transport/frame_scan.hpp"

namespace nimbrel::transport::quic {

namespace {

// Walks the frames of a decrypted payload for STOP_SENDING, and tells Initial and Handshake
// packets apart by their header. find_stop_sending drives a FrameReader, a cursor over the
// caller's bytes: it reads a type, then skips exactly that type's fields so that the cursor lands
// on the next type. A read that would pass the end fails and ends the walk, leaving what was found
// before it in the vector. Nothing is kept between calls.
constexpr std::uint32_t kVersion1 = 0x00000001u;
constexpr std::uint32_t kVersion2Draft = 0x709a50c4u;

// Borrows the bytes, which must outlive it, and keeps p_ at or before end_. A failed call may have
// moved the cursor partway, so the caller gives up rather than tries again.
class FrameReader {
public:
    FrameReader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
    bool done() const { return p_ == end_; }
    bool varint(std::uint64_t& v) {
        if (p_ == end_) return false;
        // The top two bits give the length as a power of two: 1, 2, 4 or 8 bytes. For 0x44 0x05,
        // 0x44 >> 6 is 1, so len is 2, v starts as 4 and ends as 4 * 256 + 5 = 1029.
        const std::size_t len = std::size_t{1} << (*p_ >> 6);
        if (static_cast<std::size_t>(end_ - p_) < len) return false;
        v = *p_++ & 0x3fu;
        for (std::size_t i = 1; i < len; ++i) v = (v << 8) | *p_++;
        return true;
    }
    bool skip(std::uint64_t n) {
        // Compared before moving, so a huge length from the peer cannot carry the pointer past the
        // end.
        if (static_cast<std::uint64_t>(end_ - p_) < n) return false;
        p_ += n;
        return true;
    }
    bool skip_varints(int n) {
        std::uint64_t v;
        for (int i = 0; i < n; ++i) {
            if (!varint(v)) return false;
        }
        return true;
    }
    bool skip_counted() {
        std::uint64_t n;
        return varint(n) && skip(n);
    }
    // A length in one byte, then that many bytes (a connection id).
    bool skip_counted_byte() {
        if (p_ == end_) return false;
        const std::uint8_t n = *p_++;
        return skip(n);
    }
    void skip_rest() { p_ = end_; }
    // A run of PADDING frames (single zero bytes): padded Initials and path
    // MTU probes are mostly padding, walked here without decoding each byte.
    void skip_zeros() {
        while (p_ != end_ && *p_ == 0) ++p_;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

}  // namespace

// A long header has the version in bytes 1-4 and the type in bits 4-5 of its
// first byte, numbered differently in the version 2 draft. Other versions
// are walked.
bool is_initial_or_handshake(const std::uint8_t* header, std::size_t len) {
    if (len < 5 || (header[0] & 0x80) == 0) return false;
    const std::uint32_t version = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                                  (std::uint32_t{header[3]} << 8) | header[4];
    // A first byte of 0xe3 gives 0xe & 3 = 2: a Handshake in version 1, but neither type in the
    // draft.
    const unsigned type = (header[0] >> 4) & 0x3u;
    if (version == kVersion1) return type == 0 || type == 2;
    if (version == kVersion2Draft) return type == 1 || type == 3;
    return false;
}

void find_stop_sending(const std::uint8_t* payload, std::size_t len,
                       std::vector<std::pair<std::int64_t, std::uint64_t>>& found) {
    FrameReader r(payload, len);
    while (!r.done()) {
        r.skip_zeros();
        if (r.done()) return;
        std::uint64_t type;
        if (!r.varint(type)) return;
        bool ok = true;
        if (type >= 0x08 && type <= 0x0f) {  // STREAM
            // Bit 0x04 of the type adds an offset after the stream id and bit 0x02 a length. Type
            // 0x0e has both; type 0x08 has neither, so its data runs to the end of the packet.
            ok = r.skip_varints((type & 0x04) ? 2 : 1);
            if (ok && (type & 0x02)) {
                ok = r.skip_counted();
            } else if (ok) {
                r.skip_rest();
            }
        } else {
            switch (type) {
                case 0x00:  // PADDING
                case 0x01:  // PING
                case 0x1e:  // HANDSHAKE_DONE
                    break;
                case 0x02:
                case 0x03: {  // ACK
                    std::uint64_t largest, delay, ranges;
                    // The fourth number is the first range, which the count leaves out; each
                    // counted one is a gap and a length.
                    ok = r.varint(largest) && r.varint(delay) && r.varint(ranges) && r.skip_varints(1);
                    // The count comes from the peer and may be huge, but ok turns false once the
                    // bytes run out.
                    for (std::uint64_t i = 0; ok && i < ranges; ++i) ok = r.skip_varints(2);
                    if (ok && type == 0x03) ok = r.skip_varints(3);
                    break;
                }
                case 0x04: ok = r.skip_varints(3); break;  // RESET_STREAM
                case 0x05: {                              // STOP_SENDING
                    std::uint64_t id, code;
                    ok = r.varint(id) && r.varint(code);
                    // A varint holds at most 62 bits, so the signed cast keeps the value.
                    if (ok) found.emplace_back(static_cast<std::int64_t>(id), code);
                    break;
                }
                case 0x06: ok = r.skip_varints(1) && r.skip_counted(); break;  // CRYPTO
                case 0x07: ok = r.skip_counted(); break;                       // NEW_TOKEN
                case 0x10:                                                     // MAX_DATA
                case 0x12:
                case 0x13:  // MAX_STREAMS
                case 0x14:  // DATA_BLOCKED
                case 0x16:
                case 0x17:  // STREAMS_BLOCKED
                case 0x19:  // RETIRE_CONNECTION_ID
                    ok = r.skip_varints(1);
                    break;
                case 0x11:  // MAX_STREAM_DATA
                case 0x15:  // STREAM_DATA_BLOCKED
                    ok = r.skip_varints(2);
                    break;
                case 0x18: {  // NEW_CONNECTION_ID
                    std::uint64_t seq, retire;
                    ok = r.varint(seq) && r.varint(retire) && r.skip_counted_byte();
                    // The fixed 16-byte stateless reset token that follows the id.
                    ok = ok && r.skip(16);
                    break;
                }
                case 0x1a:
                case 0x1b: ok = r.skip(8); break;  // PATH_CHALLENGE, PATH_RESPONSE
                // Type 0x1c names the offending frame type after the error code; 0x1d does not,
                // hence one number fewer.
                case 0x1c: ok = r.skip_varints(2) && r.skip_counted(); break;  // CONNECTION_CLOSE
                case 0x1d: ok = r.skip_varints(1) && r.skip_counted(); break;
                case 0x30: r.skip_rest(); break;  // DATAGRAM
                case 0x31: ok = r.skip_counted(); break;
                // Without the layout the start of the next frame cannot be found.
                default: return;
            }
        }
        if (!ok) return;
    }
}

}  // namespace nimbrel::transport::quic
