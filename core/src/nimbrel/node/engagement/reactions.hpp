// Reactions of the default persona on a post, and the post's reactions as
// this node holds them. A reaction and its take-back are stored here first
// and then published as one signed AddReaction (a take-back is a tombstone
// signed at the time of taking back, whose newer time wins everywhere);
// lists and counts read the local database only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/storage/engagement.hpp"
#include "nimbrel/types/engagement.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// {"emoji":...,"reactor":"<64 hex>","timestamp_ms":...}: what a private
// reaction seals for the post's author.
std::string private_reaction_text(std::string_view emoji, const types::NodeId& reactor, std::uint64_t timestamp_ms);

// The stored reaction. A private one needs the post ("post not found") to
// seal for its author; a public one is stored for any post id.
boost::asio::awaitable<types::Reaction> react_to_post(Node& node, types::PostId post_id, std::string emoji,
                                                      bool is_private);

// Tombstones the default persona's reaction with `emoji` (a tombstone row
// also when there was none) and publishes the tombstone.
boost::asio::awaitable<void> remove_reaction(Node& node, types::PostId post_id, std::string emoji);

// Live reactions, oldest first. On a post written by an own identity the
// private payloads that open with that identity's seed come opened (the
// private-reaction text); all others as stored.
boost::asio::awaitable<std::vector<types::Reaction>> get_reactions(Node& node, types::PostId post_id);

// Live reactions per emoji, larger counts first; "by viewer" is the default persona.
boost::asio::awaitable<std::vector<storage::ReactionCount>> get_reaction_counts(Node& node, types::PostId post_id);

}  // namespace nimbrel::node
