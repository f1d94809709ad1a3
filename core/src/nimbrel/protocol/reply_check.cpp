/*
 * Reads a reply's type byte, accepts it or throws with the text built for that exchange.
 */
#include "nimbrel/protocol/reply_check.hpp"

#include <fmt/format.h>

#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {

std::string reply_mismatch_text(const ReplyCheck& check, MessageType received) {
    if (check.mismatch.empty()) return fmt::format("expected {}, got {}", check.expected, received);
    std::string text(check.mismatch);
    // Only the first "{}" is filled in; a text without one is returned as it stands.
    if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, name(received));
    return text;
}

boost::asio::awaitable<MessageType> read_reply_type(RecvStream& stream, ReplyCheck check) {
    const MessageType type = co_await read_message_type(stream);
    // An empty `instead` equals no type, so then only `expected` passes.
    if (type != check.expected && type != check.instead) throw Error(reply_mismatch_text(check, type));
    co_return type;
}

}  // namespace nimbrel::protocol
