// react_to_post, remove_reaction, get_reactions and get_reaction_counts: the
// default persona's reactions on a post and the post's reactions as this
// node holds them.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/binder.hpp"
#include "commands/ids.hpp"
#include "nimbrel/node/engagement/reactions.hpp"
#include "records/engagement.hpp"
#include "records/posts.hpp"

namespace nimbrel::desktop::commands {

namespace {

namespace asio = boost::asio;
using records::ReactionDto;

// Copies the fields as they are. encrypted_payload is passed on without any attempt to open it
// here. Nothing is awaited, so a reference to a temporary is fine as the argument.
ReactionDto dto_of(const types::Reaction& r) {
    return ReactionDto{r.reactor, r.emoji, r.post_id, r.timestamp_ms, r.encrypted_payload};
}

// The record comes from the reaction the node returns, so its timestamp and any payload are the
// node's and not guessed from the arguments.
asio::awaitable<ReactionDto> react_to_post(NodeHandle& state, std::string post_id, std::string emoji, bool is_private) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto reacting = node::react_to_post(*node, id, std::move(emoji), is_private);
    co_return dto_of(co_await std::move(reacting));
}

// A reaction is named by post and emoji, where a comment is named by post and timestamp. The emoji
// text goes to the node unchanged.
asio::awaitable<void> remove_reaction(NodeHandle& state, std::string post_id, std::string emoji) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto removing = node::remove_reaction(*node, id, std::move(emoji));
    co_await std::move(removing);
}

// Unlike the comment lists this makes no name lookup; the records carry the reactor's id only.
asio::awaitable<std::vector<ReactionDto>> get_reactions(NodeHandle& state, std::string post_id) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto listing = node::get_reactions(*node, id);
    std::vector<ReactionDto> out;
    // The co_await runs once, before the first pass, and the loop keeps its result alive to the
    // end.
    for (const auto& r : co_await std::move(listing)) out.push_back(dto_of(r));
    co_return out;
}

// The totals come from the node as they are; nothing is counted here.
asio::awaitable<std::vector<records::ReactionCountDto>> get_reaction_counts(NodeHandle& state, std::string post_id) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto counting = node::get_reaction_counts(*node, id);
    std::vector<records::ReactionCountDto> out;
    // The braces fill the record by position, so emoji, count and reacted_by_viewer must stay in
    // the order ReactionCountDto expects.
    for (const auto& c : co_await std::move(counting)) out.push_back({c.emoji, c.count, c.reacted_by_viewer});
    co_return out;
}

const Linked bound_react_to_post("react_to_post", &react_to_post);
const Linked bound_remove_reaction("remove_reaction", &remove_reaction);
const Linked bound_get_reactions("get_reactions", &get_reactions);
const Linked bound_get_reaction_counts("get_reaction_counts", &get_reaction_counts);

}  // namespace

}  // namespace nimbrel::desktop::commands
