// The check a node id must pass to be dialled: its 32 bytes are a point of
// the Ed25519 curve in compressed form. This is the lenient reading of a
// peer's point decoder (y taken modulo p, the sign bit of x = 0 ignored), so
// it accepts exactly the keys a peer accepts as identities; signatures and
// key agreement apply the strict rules of edwards.hpp on top.
#pragma once

#include <cstdint>
#include <span>

namespace nimbrel::crypto {

// True when an x exists for the y coordinate of the encoding (the low 255
// bits, reduced modulo 2^255 - 19). Small-order points count as valid here.
bool is_valid_ed25519_public_key(std::span<const std::uint8_t, 32> key) noexcept;

}  // namespace nimbrel::crypto
