// Reduces the encoding to the canonical one with the same point set (y below
// p, no sign bit) and leaves the curve equation to the strict decoder.
#include "nimbrel/crypto/point_check.hpp"

#include <array>

#include "nimbrel/crypto/edwards.hpp"

namespace nimbrel::crypto {

bool is_valid_ed25519_public_key(std::span<const std::uint8_t, 32> key) noexcept {
    std::array<std::uint8_t, 32> y{};
    for (std::size_t i = 0; i < 32; ++i) y[i] = key[i];
    y[31] &= 0x7f;  // the sign of x decides nothing about whether x exists
    // y from p = 2^255 - 19 up to 2^255 - 1 stands for y - p (0 to 18).
    bool at_least_p = y[31] == 0x7f && y[0] >= 0xed;
    for (std::size_t i = 1; at_least_p && i < 31; ++i) at_least_p = y[i] == 0xff;
    if (at_least_p) {
        const auto low = static_cast<std::uint8_t>(y[0] - 0xed);
        y.fill(0);
        y[0] = low;
    }
    return ed25519_point_decodes(y);
}

}  // namespace nimbrel::crypto
