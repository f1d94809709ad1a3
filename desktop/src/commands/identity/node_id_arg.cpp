// The identity commands' own length message after the shared decoder's.
#include "commands/identity/node_id_arg.hpp"

#include <algorithm>
#include <vector>

#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::desktop::commands::identity {

types::NodeId read_node_id_arg(std::string_view text) {
    const std::vector<std::uint8_t> bytes = util::hex_decode_or_fail(text);
    types::NodeId id{};
    if (bytes.size() != id.size()) throw Error("Invalid node ID");
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

}  // namespace nimbrel::desktop::commands::identity
