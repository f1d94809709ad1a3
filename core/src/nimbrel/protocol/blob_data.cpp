// Strict base64 for blob replies, with a description of the first fault so
// a log says why a peer's reply was refused.
#include "nimbrel/protocol/blob_data.hpp"

#include <fmt/format.h>

#include "nimbrel/util/base64.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {
namespace {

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

}  // namespace

std::string encode_blob_data(const std::vector<std::uint8_t>& bytes) { return util::base64_encode(bytes); }

std::vector<std::uint8_t> decode_blob_data(std::string_view text) {
    auto bytes = util::base64_decode(text);
    if (!bytes) throw Error(fmt::format("invalid base64 in blob response: {}", describe_fault(text)));
    return std::move(*bytes);
}

}  // namespace nimbrel::protocol
