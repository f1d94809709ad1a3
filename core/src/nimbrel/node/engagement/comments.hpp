// Comments of the default persona on a post, and a post's comments as this
// node holds them. Every change is stored here first and then published as
// one signed AddComment, the form receivers check: a new comment; an edit,
// signed again over the new text at the comment's own time; a withdrawal,
// the stored comment with its signature and the time of withdrawal. Only the
// default persona's own comments are edited or withdrawn.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/engagement.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// The stored comment; the post need not be held here.
boost::asio::awaitable<types::InlineComment> comment_on_post(Node& node, types::PostId post_id, std::string content);
boost::asio::awaitable<types::InlineComment> comment_on_post_inner(Node& node, types::PostId post_id,
                                                                   std::string content,
                                                                   std::optional<types::PostId> ref_post_id);

// The edited comment, or none (nothing stored or sent) when the default
// persona has no comment on the post at that time. A withdrawn comment takes
// the new text and stays withdrawn.
boost::asio::awaitable<std::optional<types::InlineComment>> edit_comment(Node& node, types::PostId post_id,
                                                                         std::uint64_t timestamp_ms,
                                                                         std::string new_content);

// The withdrawn comment, or none as for edit_comment.
boost::asio::awaitable<std::optional<types::InlineComment>> delete_comment(Node& node, types::PostId post_id,
                                                                           std::uint64_t timestamp_ms);

// The post's live comments, smallest time first.
boost::asio::awaitable<std::vector<types::InlineComment>> get_comments(Node& node, types::PostId post_id);

// The post's live comments merged with those its thread children carry (one
// level), read on one connection: see merge_thread.
boost::asio::awaitable<std::vector<types::InlineComment>> get_comment_thread(Node& node, types::PostId post_id);

// The thread merge: the post's own live comments first, then each child's
// list in order; a child's comment is left out when it is withdrawn or when
// its (author, time) is already taken, by any stored row of the post (live
// or withdrawn: `stored_keys`) or by an earlier comment of the merge. The
// result is sorted by time, stably.
struct CommentKey {
    types::NodeId author{};
    std::uint64_t timestamp_ms = 0;
    auto operator<=>(const CommentKey&) const = default;
};
std::vector<types::InlineComment> merge_thread(std::vector<types::InlineComment> own,
                                               std::span<const CommentKey> stored_keys,
                                               std::span<const std::vector<types::InlineComment>> children);

}  // namespace nimbrel::node
