/*
 * Turns one line of JSON into one reply by finding the command in the table and awaiting it. Bad
 * JSON, unknown names and standard exceptions from a command become replies with ok false. The
 * node is shared and may be replaced, so a run holds its own reference.
 */
#include "driver.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "command_args.hpp"
#include "nimbrel/network/network.hpp"

namespace nimbrel::e2e {

namespace asio = boost::asio;
using nlohmann::json;

json node_info(const node::Node& node) {
    json j{{"ok", true},
           {"ready", true},
           {"node_id", hex(node.node_id)},
           {"posting_id", hex(node.default_posting_id)},
           {"port", node.network->bound_port()}};
    // The port comes from bound_port() and not from bind_addr, so it is the one actually in use.
    if (node.network->bind_addr) {
        j["addr"] = node.network->bind_addr->address().to_string() + ":" + std::to_string(node.network->bound_port());
    }
    return j;
}

asio::awaitable<void> Driver::close() {
    auto closing = node_->close();
    co_await std::move(closing);
}

asio::awaitable<json> Driver::run(std::string line) {
    json cmd;
    try {
        cmd = json::parse(line);
    } catch (const std::exception& e) {
        co_return json{{"ok", false}, {"error", std::string("bad command: ") + e.what()}};
    }
    std::string name;
    // Without a string under "cmd" the name stays empty and the look-up below answers.
    if (cmd.is_object() && cmd.contains("cmd") && cmd["cmd"].is_string()) name = cmd["cmd"].get<std::string>();
    const Command* command = table_.find(name);
    if (command == nullptr) co_return json{{"ok", false}, {"error", "unknown command: " + name}};
    json result;
    std::optional<std::string> error;
    try {
        // The command keeps the node it started on, even when it installs another.
        const NodeRef node = node_;
        auto running = (*command)(node, cmd);
        result = co_await std::move(running);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) co_return json{{"ok", false}, {"error", *error}};
    // Setting a key on a JSON array or number would throw, so other results become an empty object
    // first.
    if (!result.is_object()) result = json::object();
    result["ok"] = true;
    co_return result;
}

}  // namespace nimbrel::e2e
