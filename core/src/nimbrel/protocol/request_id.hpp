// The 16 random bytes that name one worm search, relay introduction or anchor
// probe across every hop that carries it (JSON: an array of 16 integers).
#pragma once

#include <array>
#include <cstdint>

namespace nimbrel::protocol {

using RequestId = std::array<std::uint8_t, 16>;

// 16 bytes from the system's secure random source.
RequestId random_request_id();

}  // namespace nimbrel::protocol
