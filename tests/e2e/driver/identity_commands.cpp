// The test node's identity commands, for a node started from a data folder:
// identities (the list and the active id), create_identity, import_key,
// switch_identity and delete_identity, each through the process's identity
// manager; and wait_link, which waits until this node's link to a peer is
// up or gone.
//
//   {"cmd":"identities"}                      -> {"active":"<hex>"|null,"identities":[...]}
//   {"cmd":"create_identity","name":"..."}    -> {"node_id":"<hex>"}
//   {"cmd":"import_key","key":"<hex>","name":"..."} -> {"node_id":"<hex>"}
//   {"cmd":"switch_identity","id":"<hex>"}    -> the new node's info
//   {"cmd":"delete_identity","id":"<hex>"}    -> {}
//   {"cmd":"wait_link","peer":"<hex>","up":true|false,"timeout_ms":n} -> {"up":bool}
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "command_args.hpp"
#include "command_table.hpp"
#include "driver.hpp"
#include "identity_host.hpp"
#include "nimbrel/network/network.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using types::NodeId;

std::shared_ptr<IdentityHost>& host_slot() {
    static std::shared_ptr<IdentityHost> host;
    return host;
}

IdentityHost& host() {
    auto& h = host_slot();
    if (!h) throw Error("this node has no identity manager (start it with --data)");
    return *h;
}

asio::awaitable<json> cmd_identities(const NodeRef&, const json&) {
    IdentityHost& h = host();
    json list = json::array();
    for (const auto& info : h.manager->list_identities()) {
        list.push_back(json{{"node_id", info.node_id_hex},
                            {"name", info.display_name},
                            {"created_at", info.created_at},
                            {"last_used_at", info.last_used_at}});
    }
    const auto active = h.manager->active_id();
    co_return json{{"active", active ? json(hex(*active)) : json(nullptr)}, {"identities", std::move(list)}};
}

asio::awaitable<json> cmd_create_identity(const NodeRef&, const json& cmd) {
    const NodeId id = host().manager->create_identity(text_arg(cmd, "name"));
    co_return json{{"node_id", hex(id)}};
}

asio::awaitable<json> cmd_import_key(const NodeRef&, const json& cmd) {
    if (!cmd.contains("key") || !cmd["key"].is_string()) throw Error("missing key");
    const NodeId id = host().manager->import_identity_from_key(cmd["key"].get<std::string>(), text_arg(cmd, "name"));
    co_return json{{"node_id", hex(id)}};
}

asio::awaitable<json> cmd_switch_identity(const NodeRef& current, const json& cmd) {
    IdentityHost& h = host();
    const NodeId id = id_arg(cmd, "id");
    std::shared_ptr<node::Node> next;
    std::optional<std::string> error;
    try {
        auto switching = h.manager->switch_identity(id);
        next = co_await std::move(switching);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // A write that failed after the opening leaves the new node running in
    // the manager: it is installed all the same, and the error answered.
    if (!next && h.manager->active_id() && h.manager->node() != current) next = h.manager->node();
    if (next) {
        next->start_accept_loop();
        h.install(next);
    }
    if (error) throw Error(*error);
    co_return node_info(*next);
}

asio::awaitable<json> cmd_delete_identity(const NodeRef&, const json& cmd) {
    host().manager->delete_identity(id_arg(cmd, "id"));
    co_return json::object();
}

asio::awaitable<json> cmd_wait_link(const NodeRef& node, const json& cmd) {
    const NodeId peer = id_arg(cmd, "peer");
    const bool want_up = cmd.value("up", true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cmd.value("timeout_ms", 5000));
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
        auto asking = node->network->conn_handle.is_connected(peer);
        const bool up = co_await std::move(asking);
        if (up == want_up || std::chrono::steady_clock::now() >= deadline) co_return json{{"up", up}};
        timer.expires_after(std::chrono::milliseconds(20));
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
    }
}

const CommandRegistration registration([](CommandTable& table) {
    table.add("identities", cmd_identities);
    table.add("create_identity", cmd_create_identity);
    table.add("import_key", cmd_import_key);
    table.add("switch_identity", cmd_switch_identity);
    table.add("delete_identity", cmd_delete_identity);
    table.add("wait_link", cmd_wait_link);
});

}  // namespace

void set_identity_host(std::shared_ptr<IdentityHost> h) { host_slot() = std::move(h); }

}  // namespace nimbrel::e2e
