// Both parsers decode with the one strict hexadecimal decoder, so their
// order of tests (length first, then each pair's first character) is the
// decoder's.
#include "commands/ids.hpp"

#include <algorithm>

#include "nimbrel/protocol/connect_string.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::desktop::commands {

types::PostId hex_to_postid(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = util::hex_decode_or_fail(text);
    } catch (const Error& e) {
        throw Error(std::string("invalid hex: ") + e.what());
    }
    if (bytes.size() != 32) throw Error("post_id must be 32 bytes");
    types::PostId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

types::NodeId parse_node_id(std::string_view text) { return protocol::parse_node_id_hex(text); }

}  // namespace nimbrel::desktop::commands
