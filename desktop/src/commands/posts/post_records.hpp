// The page's records of stored posts (PostDto): the one-post builder the
// create and whole-list commands use, and the page builder of the paged
// commands, which reads a page's reactions, comments, intents and the
// personas with four statements on one connection and names each distinct
// author once. Both fill every field by the same rules and never fail: a
// lookup that fails leaves its own fields empty. Neither touches the network
// or decrypts; the plain text comes in with the post.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/node/post_blobs.hpp"
#include "nimbrel/types/ids.hpp"
#include "records/posts.hpp"

namespace nimbrel::node {
class Node;
}

namespace nimbrel::desktop::commands::posts {

// A stored post with its plain text (none when public or unreadable).
using ListedPost = node::DecryptedPost;

// An author's display name: none for an empty name; a failure is thrown.
// The node's own resolution when not given (tests count and fail it).
// The coroutines below take their arguments by value or by reference to
// values that the caller keeps until the awaited call ends.
using NameLookup = std::function<boost::asio::awaitable<std::optional<std::string>>(const types::NodeId&)>;

boost::asio::awaitable<records::PostDto> post_to_dto(node::Node& node, const ListedPost& post,
                                                     NameLookup names = {});

boost::asio::awaitable<std::vector<records::PostDto>> post_to_dto_batch(node::Node& node,
                                                                        std::span<const ListedPost> posts,
                                                                        NameLookup names = {});

// The whole-list form: the page builder over chunks of this many posts,
// with the same records as post_to_dto one post at a time.
inline constexpr std::size_t kRecordChunk = 500;
boost::asio::awaitable<std::vector<records::PostDto>> post_to_dto_all(node::Node& node,
                                                                      std::span<const ListedPost> posts);

// The words of the stored intent and of the visibility.
std::string intent_word(const std::optional<types::VisibilityIntent>& intent);
std::string intent_word_of_text(const std::string& stored);

}  // namespace nimbrel::desktop::commands::posts
