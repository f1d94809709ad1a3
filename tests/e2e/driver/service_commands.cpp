// The test node's commands for its background services: "services" starts
// them now (a node started without --services, or restarted), with the
// periods of its "settings" object (the keys of ServiceSettings; defaults
// for those not named) and the public HTTP server's accept loop, as the
// desktop hands it; a second start does nothing, as for any node.
// "links" lists the node's mesh peers.
#include <utility>

#include "command_args.hpp"
#include "command_table.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/service_settings.hpp"
#include "nimbrel/node/services.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<json> cmd_services(const NodeRef& node, const json& cmd) {
    const std::string text = cmd.contains("settings") ? cmd["settings"].dump() : std::string("{}");
    node::ServiceSettings settings = node::read_service_settings(text);
    settings.http_accept_loop = &http::run_http_server;
    auto starting = node::start_node_services(node, std::move(settings));
    co_await std::move(starting);
    co_return json::object();
}

asio::awaitable<json> cmd_links(const NodeRef& node, const json&) {
    connection::ConnHandle handle = node->network->conn_handle;
    auto listing = handle.connected_peers();
    const auto peers = co_await std::move(listing);
    json list = json::array();
    for (const auto& p : peers) list.push_back(hex(p));
    co_return json{{"peers", list}};
}

const CommandRegistration registration([](CommandTable& table) {
    table.add("services", cmd_services);
    table.add("links", cmd_links);
});

}  // namespace

}  // namespace nimbrel::e2e
