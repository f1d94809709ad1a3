// The node program's verb "command <name> [<arguments as one JSON object>]":
// the application's own command, run against the child's node through the
// dispatcher as the page would call it, every command body linked in.
// Answers "ok <the result as one line of JSON>" or "error <the text the page
// would be given>". Only for programs that link the desktop's command bodies.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "commands/binder.hpp"
#include "dispatcher.hpp"
#include "natlab_e2e/node_process.hpp"
#include "nimbrel/runtime/oneshot.hpp"

namespace nimbrel::nodeproc {

namespace command_verb_detail {

// The dispatcher of the child, made on the first call and kept to its exit
// (the process ends with _exit, the node closed before).
struct Application {
    std::shared_ptr<desktop::app::NodeHandle> node_state;
    std::unique_ptr<desktop::Dispatcher> dispatcher;
};

inline Application& application(const std::shared_ptr<node::Node>& node, const asio::any_io_executor& executor) {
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

}  // namespace command_verb_detail

inline void add_command_verb(std::map<std::string, Command>& commands) {
    commands["command"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string name;
        in >> name;
        std::string rest;
        std::getline(in, rest);
        const auto first = rest.find_first_not_of(" \t\r\n");
        desktop::Json args = first == std::string::npos ? desktop::Json::object() : desktop::Json::parse(rest);
        auto executor = co_await asio::this_coro::executor;
        auto& app = command_verb_detail::application(n, executor);
        auto channel = runtime::make_oneshot<desktop::Answer>();
        auto sender = std::make_shared<runtime::OneshotSender<desktop::Answer>>(std::move(channel.first));
        app.dispatcher->dispatch(name, std::move(args),
                                 [sender](desktop::Answer answer) { sender->send(std::move(answer)); });
        auto receiving = channel.second.receive();
        desktop::Answer answer = co_await std::move(receiving);
        if (!answer.ok) co_return "error " + answer.error_text();
        co_return "ok " + answer.value.dump(-1, ' ', false, desktop::Json::error_handler_t::replace);
    };
}

}  // namespace nimbrel::nodeproc
