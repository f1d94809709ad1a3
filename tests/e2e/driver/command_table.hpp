// The named commands of the end-to-end test node. Each driver file owns a
// few commands and adds them to the table from a registration of its own, so
// that a new command never touches another file:
//
//   namespace {
//   boost::asio::awaitable<nlohmann::json> hello(const NodeRef& node, const nlohmann::json& cmd) {
//       co_return nlohmann::json{{"node_id", hex(node->node_id)}};
//   }
//   const CommandRegistration registration([](CommandTable& table) { table.add("hello", hello); });
//   }  // namespace
//
// The node program builds one table from every registration when its node
// has opened; a name added twice fails the start with "duplicate command".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "nimbrel/node/node.hpp"

namespace nimbrel::e2e {

using NodeRef = std::shared_ptr<node::Node>;

// One command: the node and the command object (both outlive the call) to
// the reply's fields; "ok" is added by the driver. A failure throws, and its
// message becomes the reply's "error".
using Command = std::function<boost::asio::awaitable<nlohmann::json>(const NodeRef&, const nlohmann::json&)>;

class CommandTable {
public:
    // Throws Error("duplicate command: <name>") for a name already there.
    void add(const std::string& name, Command command);
    // Null for a name not there.
    const Command* find(const std::string& name) const;
    std::vector<std::string> names() const;

    // Every registration's commands.
    static CommandTable from_registrations();

private:
    std::map<std::string, Command> commands_;
};

// A registration runs when the program starts (a static object of a driver
// file) and only keeps the function; the function runs in from_registrations.
class CommandRegistration {
public:
    explicit CommandRegistration(void (*add_commands)(CommandTable&));
};

}  // namespace nimbrel::e2e
