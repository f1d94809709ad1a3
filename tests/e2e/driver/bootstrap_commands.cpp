// The test node's bootstrap commands. "anchor" gives the node the anchor
// role (on loopback no public address makes it one). "bootstrap" runs the
// node's bootstrap with the installation folder "data" (where bootstrap.json
// and anchors.json lie) and, when given, the default anchor "default_anchor",
// which must name a loopback address: the test node reaches nothing else.
// "known_anchors" lists the node's known anchors, most successful first.
#include <utility>

#include "command_args.hpp"
#include "command_table.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/bootstrap.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/address_text.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<json> cmd_anchor(const NodeRef& node, const json&) {
    node->network->anchor_flag->store(true);
    co_return json{{"anchor", true}};
}

// "<id>@<loopback ip>:<port>" only.
void require_loopback(const std::string& connect_string) {
    const auto at = connect_string.find('@');
    const auto address =
        at == std::string::npos ? std::nullopt : util::parse_socket_address(std::string_view(connect_string).substr(at + 1));
    if (!address || !address->address().is_loopback()) throw Error("default anchor must name a loopback address");
}

asio::awaitable<json> cmd_bootstrap(const NodeRef& node, const json& cmd) {
    const std::string data = text_arg(cmd, "data");
    if (data.empty()) throw Error("missing data");
    node::ServiceSettings settings;
    if (cmd.contains("default_anchor")) {
        const std::string anchor = text_arg(cmd, "default_anchor");
        require_loopback(anchor);
        settings.default_anchor = anchor;
    }
    auto running = node::run_bootstrap(node, data, std::move(settings));
    co_await std::move(running);
    co_return json::object();
}

asio::awaitable<json> cmd_known_anchors(const NodeRef& node, const json&) {
    auto getting = node->storage->get();
    auto db = co_await std::move(getting);
    json list = json::array();
    for (const auto& [id, addresses] : db->list_known_anchors()) {
        json texts = json::array();
        for (const auto& a : addresses) texts.push_back(storage::socket_addr_text(a));
        list.push_back(json{{"node_id", hex(id)}, {"addresses", texts}});
    }
    co_return json{{"anchors", list}};
}

const CommandRegistration registration([](CommandTable& table) {
    table.add("anchor", cmd_anchor);
    table.add("bootstrap", cmd_bootstrap);
    table.add("known_anchors", cmd_known_anchors);
});

}  // namespace

}  // namespace nimbrel::e2e
