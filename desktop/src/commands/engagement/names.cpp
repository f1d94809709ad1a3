/*
 * Asks the node for an author's display name and turns an ordinary exception into no name, so that
 * one failed lookup does not lose a whole list.
 */
#include "commands/engagement/names.hpp"

#include <exception>
#include <utility>

#include "nimbrel/node/follow.hpp"
#include "nimbrel/runtime/cancel.hpp"

namespace nimbrel::desktop::commands {

boost::asio::awaitable<std::optional<std::string>> author_name(node::Node& node, types::NodeId author) {
    try {
        auto resolving = node::resolve_display_name(node, author);
        auto shown = co_await std::move(resolving);
        if (shown && !shown->display_name.empty()) co_return shown->display_name;
    } catch (const std::exception& e) {
        // Swallowed here, a cancellation would let the caller's loop go on.
        if (runtime::is_cancellation(e)) throw;
    }
    co_return std::nullopt;
}

}  // namespace nimbrel::desktop::commands
