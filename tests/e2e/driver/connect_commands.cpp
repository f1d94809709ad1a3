// The test node's commands for reaching a peer by its id alone: "reach"
// runs the connect cascade and says how the peer is held afterwards;
// "sync" syncs with the peer (the cascade, the pull, the engagement fetch
// and the prefetch).
#include <chrono>
#include <utility>

#include "command_args.hpp"
#include "command_table.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/connect_by_id.hpp"
#include "nimbrel/node/sync_with.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::int64_t ms_since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

asio::awaitable<json> cmd_reach(const NodeRef& node, const json& cmd) {
    const types::NodeId peer = id_arg(cmd, "peer");
    const auto started = std::chrono::steady_clock::now();
    auto reaching = node::connect_by_node_id(node, peer);
    const node::Reached reached = co_await std::move(reaching);
    connection::ConnHandle handle = node->network->conn_handle;
    auto asking = handle.is_connected(peer);
    const bool linked = co_await std::move(asking);
    co_return json{{"linked", linked}, {"relayed", reached.relayed.has_value()}, {"elapsed_ms", ms_since(started)}};
}

asio::awaitable<json> cmd_sync(const NodeRef& node, const json& cmd) {
    const types::NodeId peer = id_arg(cmd, "peer");
    const auto started = std::chrono::steady_clock::now();
    auto syncing = node::sync_with(node, peer);
    co_await std::move(syncing);
    co_return json{{"elapsed_ms", ms_since(started)}};
}

const CommandRegistration registration([](CommandTable& table) {
    table.add("reach", cmd_reach);
    table.add("sync", cmd_sync);
});

}  // namespace

}  // namespace nimbrel::e2e
