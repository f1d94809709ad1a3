// The id parsers the command bodies share. Their error texts reach the page
// unchanged as the rejection texts of the commands that use them.
#pragma once

#include <string_view>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::desktop::commands {

// A post id in hexadecimal (either case). Fails with "invalid hex: " and the
// decoder's message ("Odd number of digits", "Invalid character 'x' at
// position 1"), or "post_id must be 32 bytes".
types::PostId hex_to_postid(std::string_view text);

// A node id in hexadecimal (either case), as the protocol reads one. Fails
// with the decoder's message alone, or "expected 32 bytes, got {n}".
types::NodeId parse_node_id(std::string_view text);

}  // namespace nimbrel::desktop::commands
