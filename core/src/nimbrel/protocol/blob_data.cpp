// Strict base64 for blob replies, with a description of the first fault so
// a log says why a peer's reply was refused. Blob data is public, so the
// codec is table-driven for speed rather than constant-time; it accepts
// exactly what the shared strict decoder accepts.
#include "nimbrel/protocol/blob_data.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kBad = 0x01000000;  // set in a decoded group: some character was not base64

// Two output characters for every 12 input bits.
constexpr auto kPairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (std::size_t v = 0; v < 4096; ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    return t;
}();

// The six bits of a character, already moved to its place in a 24-bit group.
template <int Shift>
constexpr auto kDecode = [] {
    std::array<std::uint32_t, 256> t{};
    t.fill(kBad);
    for (std::uint32_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i << Shift;
    return t;
}();

std::uint32_t group(const unsigned char* s) {
    return kDecode<18>[s[0]] | kDecode<12>[s[1]] | kDecode<6>[s[2]] | kDecode<0>[s[3]];
}

bool in_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string describe_fault(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (in_alphabet(c) || c == '=') continue;
        if (c >= 0x21 && c < 0x7F) return fmt::format("invalid character '{}' at offset {}", static_cast<char>(c), i);
        return fmt::format("invalid byte 0x{:02x} at offset {}", c, i);
    }
    if (text.size() % 4 != 0) return fmt::format("length {} is not a multiple of 4", text.size());
    const auto pad = text.find('=');
    if (pad != std::string_view::npos && (pad + 2 < text.size() || text.find_first_not_of('=', pad) != std::string_view::npos))
        return fmt::format("misplaced padding at offset {}", pad);
    return "non-zero trailing bits in the last symbol";
}

// Decodes whole groups into out (3 bytes per group); with `final`, the last
// group may hold padding. Returns the number of bytes written, or none for
// any fault.
std::optional<std::size_t> decode_into(std::string_view text, std::uint8_t* out, bool final) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    if (n == 0) return 0;
    const std::size_t full = n / 4 - (final ? 1 : 0);
    std::uint8_t* o = out;
    std::uint32_t bad = 0;
    for (std::size_t g = 0; g < full; ++g, s += 4, o += 3) {
        const std::uint32_t v = group(s);
        bad |= v;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (bad & kBad) return std::nullopt;
    if (!final) return static_cast<std::size_t>(o - out);
    if (s[3] != '=') {
        const std::uint32_t v = group(s);
        if (v & kBad) return std::nullopt;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        return static_cast<std::size_t>(o + 3 - out);
    }
    if (s[2] == '=') {  // one byte; the second character's low four bits must be zero
        const std::uint32_t v = kDecode<18>[s[0]] | kDecode<12>[s[1]];
        if ((v & kBad) || (v & 0xFFFF)) return std::nullopt;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        return static_cast<std::size_t>(o + 1 - out);
    }
    // two bytes; the third character's low two bits must be zero
    const std::uint32_t v = kDecode<18>[s[0]] | kDecode<12>[s[1]] | kDecode<6>[s[2]];
    if ((v & kBad) || (v & 0xFF)) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    return static_cast<std::size_t>(o + 2 - out);
}

}  // namespace

// Blob replies run to 14 MB of text: the output is built from small pieces
// that stay in the cache and appended to reserved room, so no pass zero-fills
// the whole buffer before the real bytes are written over it.
constexpr std::size_t kPieceGroups = 1024;  // 3 KiB in, 4 KiB out

std::string encode_blob_data(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    const std::uint8_t* p = bytes.data();
    std::size_t i = 0;
    char piece[kPieceGroups * 4];
    while (n - i >= 3) {
        const std::size_t groups = std::min(kPieceGroups, (n - i) / 3);
        char* o = piece;
        for (std::size_t g = 0; g < groups; ++g, i += 3, o += 4) {
            const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
            std::memcpy(o, kPairs[v >> 12].data(), 2);
            std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
        }
        out.append(piece, groups * 4);
    }
    char* o = piece;
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t{p[i]} << 4;
        std::memcpy(o, kPairs[v].data(), 2);
        o[2] = o[3] = '=';
        out.append(piece, 4);
    } else if (n - i == 2) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        std::memcpy(o, kPairs[v >> 12].data(), 2);
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = '=';
        out.append(piece, 4);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> try_decode_blob_data(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint8_t piece[kPieceGroups * 3];
    // Every group but the last is plain; the last may hold padding.
    const std::size_t last = text.empty() ? 0 : text.size() - 4;
    std::size_t at = 0;
    while (at < last) {
        const std::size_t len = std::min(kPieceGroups * 4, last - at);
        const auto written = decode_into(text.substr(at, len), piece, false);
        if (!written) return std::nullopt;
        out.insert(out.end(), piece, piece + *written);
        at += len;
    }
    if (!text.empty()) {
        const auto written = decode_into(text.substr(last), piece, true);
        if (!written) return std::nullopt;
        out.insert(out.end(), piece, piece + *written);
    }
    return out;
}

std::vector<std::uint8_t> decode_blob_data(std::string_view text) {
    auto bytes = try_decode_blob_data(text);
    if (!bytes) throw Error(fmt::format("invalid base64 in blob response: {}", describe_fault(text)));
    return std::move(*bytes);
}

}  // namespace nimbrel::protocol
