// The end-to-end test node's driver: one JSON command object in, one JSON
// reply out, {"ok":true,...} or {"ok":false,"error":"..."}. The commands are
// the table's (command_table.hpp), which every driver file adds to.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command_table.hpp"
#include "nimbrel/node/node.hpp"

namespace nimbrel::e2e {

// Ids and the bound address: the ready line and the "info" command.
nlohmann::json node_info(const node::Node& node);

class Driver {
public:
    // Throws when two registrations add one name.
    explicit Driver(NodeRef node) : node_(std::move(node)), table_(CommandTable::from_registrations()) {}

    nlohmann::json info() const { return node_info(*node_); }
    // The node later commands run on (an identity switch's new node).
    void set_node(NodeRef node) { node_ = std::move(node); }
    // One command line; never throws for a bad command (the reply says so).
    boost::asio::awaitable<nlohmann::json> run(std::string line);
    boost::asio::awaitable<void> close();

private:
    NodeRef node_;
    CommandTable table_;
};

}  // namespace nimbrel::e2e
