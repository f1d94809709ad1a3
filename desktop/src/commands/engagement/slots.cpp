// write_message_receipt, write_message_comment, get_message_receipts and
// get_message_comments: the receipt and comment slots of an encrypted post,
// which only its participants open.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/binder.hpp"
#include "commands/engagement/names.hpp"
#include "commands/ids.hpp"
#include "nimbrel/node/engagement/slots.hpp"
#include "records/engagement.hpp"

namespace nimbrel::desktop::commands {

namespace {

namespace asio = boost::asio;

// "delivered", "seen" and "reacted"; any other word writes the empty state.
types::ReceiptState receipt_state_word(std::string_view word) {
    // The match is on the whole word and its case: "seen" gives Seen, while "Seen" falls through
    // to Empty.
    if (word == "delivered") return types::ReceiptState::Delivered;
    if (word == "seen") return types::ReceiptState::Seen;
    if (word == "reacted") return types::ReceiptState::Reacted;
    return types::ReceiptState::Empty;
}

// The emoji is handed on with whatever state was chosen, not just with "reacted"; this function
// does not check that the two fit together.
asio::awaitable<void> write_message_receipt(NodeHandle& state, std::string post_id, std::string receipt_state,
                                            std::optional<std::string> emoji) {
    // An unknown word does not stop the call: it becomes Empty here and is sent to the node like
    // the other states.
    const auto code = receipt_state_word(receipt_state);
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto writing = node::write_receipt_slot(*node, id, code, std::move(emoji));
    co_await std::move(writing);
}

// Answers with nothing, not even the slot used; get_message_comments is the command that gives
// slot indexes.
asio::awaitable<void> write_message_comment(NodeHandle& state, std::string post_id, std::string content) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto writing = node::write_comment_slot(*node, id, std::move(content));
    co_await std::move(writing);
}

// The records name the participant by id alone, without the name lookup that get_message_comments
// makes.
asio::awaitable<std::vector<records::ReceiptSlotDto>> get_message_receipts(NodeHandle& state, std::string post_id) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto reading = node::read_receipt_slots(*node, id);
    std::vector<records::ReceiptSlotDto> out;
    for (const auto& r : co_await std::move(reading)) {
        // The state's word comes from types::to_text, not from receipt_state_word, so a change to
        // the words taken above does not change the words answered here. std::string makes the
        // record own its text.
        out.push_back({r.slot_index, r.participant, std::string(types::to_text(r.state)), r.timestamp_ms, r.emoji});
    }
    co_return out;
}

asio::awaitable<std::vector<records::CommentSlotDto>> get_message_comments(NodeHandle& state, std::string post_id) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto reading = node::read_comment_slots(*node, id);
    // The slots are all read before the first name is looked up, and the local list stays in the
    // coroutine frame while the lookups below suspend.
    const auto comments = co_await std::move(reading);
    std::vector<records::CommentSlotDto> out;
    for (const auto& c : comments) {
        auto naming = author_name(*node, c.author);
        // No name leaves the comment in the list with an empty name field. A cancellation is
        // thrown on from author_name and ends the call without an answer.
        auto name = co_await std::move(naming);
        out.push_back({c.slot_index, c.author, std::move(name), c.timestamp_ms, c.content});
    }
    co_return out;
}

// The command's name is a text of its own, so renaming the function does not rename the command.
const Linked bound_write_message_receipt("write_message_receipt", &write_message_receipt);
const Linked bound_write_message_comment("write_message_comment", &write_message_comment);
const Linked bound_get_message_receipts("get_message_receipts", &get_message_receipts);
const Linked bound_get_message_comments("get_message_comments", &get_message_comments);

}  // namespace

}  // namespace nimbrel::desktop::commands
