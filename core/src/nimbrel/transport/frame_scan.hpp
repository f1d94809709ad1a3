// The walk of a decrypted packet's frames for a peer's STOP_SENDING, and the
// test of a packet header for the packet types that cannot carry one. Kept
// apart from the library seam so that the walk can be tested on its own
// bytes; it knows QUIC's frame layouts, not the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nimbrel::transport::quic {

// The library (0.12) acts on a peer's STOP_SENDING without telling the
// application: it only shuts the sending side, and the code reaches us when
// its own reset is acknowledged and the whole stream closes, which for a
// bidirectional stream waits for the receiving side too. So each decrypted
// packet's frames are walked for that one frame. The walk knows every frame
// layout of QUIC version 1 and stops at anything it does not know (the
// library then refuses the packet anyway); what it finds is reported only
// after the library accepted the packet. Appends (stream id, code) to found.
void find_stop_sending(const std::uint8_t* payload, std::size_t len,
                       std::vector<std::pair<std::int64_t, std::uint64_t>>& found);

// Whether a header, its protection removed, is that of an Initial or a
// Handshake packet (versions 1 and the version 2 draft), which cannot carry
// STOP_SENDING and so need no walk.
bool is_initial_or_handshake(const std::uint8_t* header, std::size_t len);

}  // namespace nimbrel::transport::quic
