// The commands of the end-to-end test node: each takes one JSON object and
// answers one JSON object, {"ok":true,...} or {"ok":false,"error":"..."}.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "nimbrel/node/node.hpp"

namespace nimbrel::e2e {

class Driver {
public:
    explicit Driver(std::shared_ptr<node::Node> node) : node_(std::move(node)) {}

    // Ids and the bound address.
    nlohmann::json info() const;
    // One command line; never throws for a bad command (the reply says so).
    boost::asio::awaitable<nlohmann::json> run(std::string line);
    boost::asio::awaitable<void> close();

private:
    boost::asio::awaitable<nlohmann::json> dispatch(const nlohmann::json& cmd);

    std::shared_ptr<node::Node> node_;
};

}  // namespace nimbrel::e2e
