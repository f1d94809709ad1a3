// The running identity: switch_identity (the desktop's switch sequence, which
// always leaves a running node), export_identity (the key, to the caller
// only) and clear_duplicate_flag (the services a duplicate held back).
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/identity_switch.hpp"
#include "app/node_services.hpp"
#include "commands/binder.hpp"
#include "commands/identity/node_id_arg.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/key_export.hpp"
#include "nimbrel/node/node.hpp"

namespace nimbrel::desktop::commands::identity {

namespace asio = boost::asio;

namespace {

// `idState` is taken by the sequence and held until the new node is in
// `nodeState`; the answer repeats the id as the caller typed it.
asio::awaitable<std::string> switch_identity(NodeHandle& node_state, IdentityState& id_state,
                                             std::string node_id_hex) {
    const types::NodeId id = read_node_id_arg(node_id_hex);  // before any lock
    auto switching = app::switch_running_identity(id_state, node_state, id);
    co_await std::move(switching);
    co_return "Switched to " + node_id_hex.substr(0, 12);
}

// The key file's bytes as hexadecimal, wiped once encoded; the text goes to
// the caller alone, never to a log. The row's result is secret: the binder
// wipes this text once it is in the answer, and the answer wipes its own.
asio::awaitable<std::string> export_identity(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    co_return node::export_identity_hex(*node);
}

// The node's services start once per node: a second call starts nothing.
asio::awaitable<void> clear_duplicate_flag(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    if (const auto& flag = node->network->duplicate_detected) flag->store(false);
    auto starting = app::start_services(std::move(node));
    co_await std::move(starting);
}

const Linked bound_switch_identity("switch_identity", &switch_identity);
const Linked bound_export_identity("export_identity", &export_identity);
const Linked bound_clear_duplicate_flag("clear_duplicate_flag", &clear_duplicate_flag);

}  // namespace

}  // namespace nimbrel::desktop::commands::identity
