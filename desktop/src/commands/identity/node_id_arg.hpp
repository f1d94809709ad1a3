// The node id argument of delete_identity and switch_identity, read before
// either takes a lock: hexadecimal of either case, exactly 32 bytes.
#pragma once

#include <string_view>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::desktop::commands::identity {

// Fails with the decoder's message ("Odd number of digits", "Invalid
// character 'z' at position 0"), or "Invalid node ID" for another length.
types::NodeId read_node_id_arg(std::string_view text);

}  // namespace nimbrel::desktop::commands::identity
