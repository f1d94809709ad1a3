// The test node's command for the local web handler: "web_handler" starts it
// on 127.0.0.1 at the command's "port" among the node's tasks, as a
// deployment behind a reverse proxy would.
#include <cstdint>

#include "command_args.hpp"
#include "command_table.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/web/handler.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<json> cmd_web_handler(const NodeRef& node, const json& cmd) {
    if (!cmd.contains("port") || !cmd["port"].is_number_unsigned() || cmd["port"].get<std::uint64_t>() > 65535) {
        throw Error("port must be a number from 0 to 65535");
    }
    const auto port = static_cast<std::uint16_t>(cmd["port"].get<std::uint64_t>());
    co_return json{{"started", web::start_web_handler(node, port)}};
}

const CommandRegistration registration([](CommandTable& table) { table.add("web_handler", cmd_web_handler); });

}  // namespace

}  // namespace nimbrel::e2e
