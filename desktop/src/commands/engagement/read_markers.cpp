// mark_conversation_read and get_last_read_message: for each direct-message
// partner, the time up to which the conversation was read. Kept in this
// node's database only; a mark records the moment of the call and replaces
// whatever was stored, also a later time.
#include <cstdint>
#include <string>
#include <utility>

#include "commands/binder.hpp"
#include "commands/ids.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::desktop::commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> mark_conversation_read(NodeHandle& state, std::string partner_id) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto partner = parse_node_id(partner_id);
    const std::uint64_t now = node->clock->now_ms();
    auto borrowing = node->storage->get();
    auto db = co_await std::move(borrowing);
    db->set_last_read_message(partner, now);
}

asio::awaitable<std::uint64_t> get_last_read_message(NodeHandle& state, std::string partner_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto partner = parse_node_id(partner_id_hex);
    auto borrowing = node->storage->get();
    auto db = co_await std::move(borrowing);
    co_return db->get_last_read_message(partner);
}

const Linked bound_mark_conversation_read("mark_conversation_read", &mark_conversation_read);
const Linked bound_get_last_read_message("get_last_read_message", &get_last_read_message);

}  // namespace

}  // namespace nimbrel::desktop::commands
