// The verb "command": the application's command table, with every command
// body linked into this program, run against this process's node as the
// page would call it. {"cmd":"command","name":"get_feed_page","args":{...}}
// answers {"ok":true,"value":<the result>} or {"ok":false,"error":<the text
// the page would be given>}, argument checks and "Command {name} not found"
// included. Rows that need the identity manager or the window answer that
// the value is not available in this process.
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "command_table.hpp"
#include "commands/binder.hpp"
#include "dispatcher.hpp"
#include "nimbrel/runtime/oneshot.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The dispatcher of this process, made on the first call: its node handle
// holds the driver's node, its run time is the driver's.
struct Application {
    std::shared_ptr<desktop::app::NodeHandle> node_state;
    std::unique_ptr<desktop::Dispatcher> dispatcher;
};

Application& application(const NodeRef& node, const asio::any_io_executor& executor) {
    // Kept to the end of the process (the blocking pool's threads with it).
    static Application* app = [&] {
        auto* made = new Application;
        made->node_state = std::make_shared<desktop::app::NodeHandle>(node);
        made->dispatcher = std::make_unique<desktop::Dispatcher>(executor);
        made->dispatcher->managed().set(made->node_state);
        made->dispatcher->managed().set(std::make_shared<desktop::commands::BlockingPool>(2));
        desktop::commands::install_linked(*made->dispatcher);
        return made;
    }();
    return *app;
}

asio::awaitable<json> cmd_command(const NodeRef& node, const json& cmd) {
    if (!cmd.contains("name") || !cmd["name"].is_string()) throw Error("missing name");
    desktop::Json args = cmd.contains("args") ? desktop::Json::parse(cmd["args"].dump()) : desktop::Json::object();
    auto executor = co_await asio::this_coro::executor;
    Application& app = application(node, executor);
    auto channel = runtime::make_oneshot<desktop::Answer>();
    auto sender = std::make_shared<runtime::OneshotSender<desktop::Answer>>(std::move(channel.first));
    app.dispatcher->dispatch(cmd["name"].get<std::string>(), std::move(args),
                             [sender](desktop::Answer answer) { sender->send(std::move(answer)); });
    auto receiving = channel.second.receive();
    desktop::Answer answer = co_await std::move(receiving);
    if (!answer.ok) throw Error(answer.error_text());
    co_return json{{"value", json::parse(answer.value.dump(-1, ' ', false, json::error_handler_t::replace))}};
}

const CommandRegistration registration([](CommandTable& table) { table.add("command", cmd_command); });

}  // namespace

}  // namespace nimbrel::e2e
