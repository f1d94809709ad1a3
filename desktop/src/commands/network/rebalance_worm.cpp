// trigger_rebalance and worm_lookup: one connection rebalance at once (the
// same pass the rebalance cycle runs, without taking the cycle's last-run
// time), answered with the number of mesh links after it; and a search of
// the mesh for a node by its id.
#include <optional>
#include <string>
#include <utility>

#include "commands/binder.hpp"
#include "commands/ids.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/rebalance.hpp"
#include "nimbrel/node/node.hpp"
#include "records/network.hpp"

namespace nimbrel::desktop::commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<std::string> trigger_rebalance(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto rebalancing = network::rebalance(*node->network);
    co_await std::move(rebalancing);
    connection::ConnHandle conn = node->network->conn_handle;
    auto asking = conn.connection_info();
    const auto links = co_await std::move(asking);
    co_return "Rebalance complete \u2014 " + std::to_string(links.size()) + " connections";
}

asio::awaitable<std::optional<records::WormResultDto>> worm_lookup(NodeHandle& state, std::string node_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const types::NodeId target = parse_node_id(node_id_hex);
    connection::ConnHandle conn = node->network->conn_handle;
    auto looking = conn.worm_lookup(target);
    auto found = co_await std::move(looking);
    if (!found) co_return std::nullopt;
    records::WormResultDto dto;
    dto.node_id = target;
    dto.addresses = std::move(found->addresses);
    dto.reporter = found->reporter;
    dto.freshness_ms = found->freshness_ms;
    if (found->node_id != target) dto.found_via = found->node_id;
    co_return dto;
}

const Linked bound_trigger_rebalance("trigger_rebalance", &trigger_rebalance);
const Linked bound_worm_lookup("worm_lookup", &worm_lookup);

}  // namespace

}  // namespace nimbrel::desktop::commands
