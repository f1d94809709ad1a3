// comment_on_post, edit_comment, delete_comment, get_comments and
// get_comment_thread: the default persona's comments on a post and the
// post's comments as this node holds them, with their authors' names.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/binder.hpp"
#include "commands/engagement/names.hpp"
#include "commands/ids.hpp"
#include "nimbrel/node/engagement/comments.hpp"
#include "records/engagement.hpp"

namespace nimbrel::desktop::commands {

namespace {

namespace asio = boost::asio;
using records::CommentDto;

// Looks the name up first, then builds the record. An author without a name still gets a record,
// with the name left empty. `c` is a reference used again after the await, so the caller must keep
// the comment alive until this coroutine has ended.
asio::awaitable<CommentDto> dto_of(node::Node& node, const types::InlineComment& c) {
    auto naming = author_name(node, c.author);
    auto name = co_await std::move(naming);
    co_return CommentDto{c.author, std::move(name), c.post_id, c.content, c.timestamp_ms};
}

// Works through the list one comment at a time and keeps its order. An author with three comments
// is looked up three times, since no name is remembered between them. A cancellation during a
// lookup leaves the loop as an exception, and no partial list is returned.
asio::awaitable<std::vector<CommentDto>> dtos_of(node::Node& node, const std::vector<types::InlineComment>& list) {
    std::vector<CommentDto> out;
    for (const auto& c : list) {
        auto making = dto_of(node, c);
        out.push_back(co_await std::move(making));
    }
    co_return out;
}

// The answer is built from the comment the node returns, not from the text passed in. It thus
// carries the timestamp that edit_comment and delete_comment need to name this comment later.
asio::awaitable<CommentDto> comment_on_post(NodeHandle& state, std::string post_id, std::string content) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto commenting = node::comment_on_post(*node, id, std::move(content));
    const auto comment = co_await std::move(commenting);
    auto making = dto_of(*node, comment);
    co_return co_await std::move(making);
}

// The post id and the timestamp together say which comment is meant, so timestamp_ms has to be the
// exact value from the comment's record. The call answers with no record.
asio::awaitable<void> edit_comment(NodeHandle& state, std::string post_id, std::uint64_t timestamp_ms,
                                   std::string new_content) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto editing = node::edit_comment(*node, id, timestamp_ms, std::move(new_content));
    co_await std::move(editing);
}

// Takes the same pair of post id and timestamp as edit_comment.
asio::awaitable<void> delete_comment(NodeHandle& state, std::string post_id, std::uint64_t timestamp_ms) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto deleting = node::delete_comment(*node, id, timestamp_ms);
    co_await std::move(deleting);
}

asio::awaitable<std::vector<CommentDto>> get_comments(NodeHandle& state, std::string post_id) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto listing = node::get_comments(*node, id);
    // Kept in a local because dtos_of takes the list by reference and reads it across its awaits;
    // the coroutine frame holds it until they are done.
    const auto comments = co_await std::move(listing);
    auto making = dtos_of(*node, comments);
    co_return co_await std::move(making);
}

// Differs from get_comments only in the node call. The answer is the same flat list of records, in
// the order the node gave.
asio::awaitable<std::vector<CommentDto>> get_comment_thread(NodeHandle& state, std::string post_id) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto listing = node::get_comment_thread(*node, id);
    const auto comments = co_await std::move(listing);
    auto making = dtos_of(*node, comments);
    co_return co_await std::move(making);
}

const Linked bound_comment_on_post("comment_on_post", &comment_on_post);
const Linked bound_edit_comment("edit_comment", &edit_comment);
const Linked bound_delete_comment("delete_comment", &delete_comment);
const Linked bound_get_comments("get_comments", &get_comments);
const Linked bound_get_comment_thread("get_comment_thread", &get_comment_thread);

}  // namespace

}  // namespace nimbrel::desktop::commands
