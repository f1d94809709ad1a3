// A post's comment policy as the default persona sets it: stored whole (it
// replaces the policy the post had, blocklist included), then published as
// one SetPolicy diff. Receivers apply it only from the post's author.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/policy.hpp"

namespace nimbrel::node {

class Node;

boost::asio::awaitable<void> set_comment_policy(Node& node, types::PostId post_id, types::CommentPolicy policy);

// None when the post has no stored policy.
boost::asio::awaitable<std::optional<types::CommentPolicy>> get_comment_policy(Node& node, types::PostId post_id);

}  // namespace nimbrel::node
