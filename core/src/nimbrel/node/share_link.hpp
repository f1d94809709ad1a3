// Share links of public posts: the build's share base address, "/p/", the
// post id and "/" with the author's id, both in lowercase hexadecimal. Only
// the text is formed; nothing is registered or sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// The origin set when the program was built (scheme and host, no slash at
// the end).
std::string_view share_base_address();

std::string format_share_link(std::string_view base, const types::PostId& post_id, const types::NodeId& author);

// None for a post not stored or not public; the visibility alone decides.
// Fails with the database error.
boost::asio::awaitable<std::optional<std::string>> share_link(Node& node, types::PostId post_id);

}  // namespace nimbrel::node
