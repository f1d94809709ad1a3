// The receipt and comment slots of an encrypted post, written and read by
// the own identity that opens the post's content key. Every slot of a post
// is sealed under one key derived from that content key. A write reads,
// changes and stores the post's header inside one transaction (two writers
// of one header never lose each other's slot), then publishes the one slot
// it wrote. A stored header that does not read is never replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/header.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// Fail with "not a participant of this encrypted post" for a post that is
// public, not stored or not readable by any own id.

// Writes the own slot (its index: the own id's place in the sorted
// participants, "our node_id not found in participants" when absent),
// padding the list with random fillers up to it.
boost::asio::awaitable<void> write_receipt_slot(Node& node, types::PostId post_id, types::ReceiptState state,
                                                std::optional<std::string> emoji);

// Takes the first comment slot that opens to zero bytes, else appends one.
boost::asio::awaitable<void> write_comment_slot(Node& node, types::PostId post_id, std::string content);

// One entry per receipt slot in slot order; none when the post has no header.
boost::asio::awaitable<std::vector<types::ReceiptSlotData>> read_receipt_slots(Node& node, types::PostId post_id);

// The comments of the comment slots, oldest first (equal times in slot order).
boost::asio::awaitable<std::vector<types::CommentSlotData>> read_comment_slots(Node& node, types::PostId post_id);

}  // namespace nimbrel::node
