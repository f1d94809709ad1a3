// The test node's commands for the node's upkeep: "setting" stores one
// setting as the settings page would ({"key": ..., "value": ...}), and
// "blob_rows" lists the blob rows the node keeps with their pin, so that a
// test sees what eviction left.
#include <utility>

#include "command_args.hpp"
#include "command_table.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<json> cmd_setting(const NodeRef& node, const json& cmd) {
    const std::string key = text_arg(cmd, "key");
    const std::string value = text_arg(cmd, "value");
    auto getting = node->storage->get();
    auto db = co_await std::move(getting);
    db->set_setting(key, value);
    co_return json::object();
}

asio::awaitable<json> cmd_blob_rows(const NodeRef& node, const json&) {
    auto getting = node->storage->get();
    auto db = co_await std::move(getting);
    json rows = json::array();
    for (const auto& c : db->get_eviction_candidates(3'600'000)) {
        rows.push_back({{"cid", hex(c.cid)}, {"size", c.size_bytes}, {"pinned", c.pinned}});
    }
    co_return json{{"rows", rows}, {"total", db->total_blob_bytes()}};
}

const CommandRegistration registration([](CommandTable& table) {
    table.add("setting", cmd_setting);
    table.add("blob_rows", cmd_blob_rows);
});

}  // namespace

}  // namespace nimbrel::e2e
