// What the benchmarks of the application's commands (bench/*_commands.cpp)
// share: a node of its own in a scratch folder on 127.0.0.2, every outside
// service off, with the linked command bodies in a dispatcher on the node's
// run time, as the application binds them.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "app/node_handle.hpp"
#include "bench_util.hpp"
#include "commands/binder.hpp"
#include "dispatcher.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::bench {

struct CommandNode {
    RunPool pool{4};
    ScratchDir dir;
    std::shared_ptr<node::Node> node;
    std::unique_ptr<desktop::Dispatcher> dispatcher;
    std::filesystem::path db_path;  // the node's database file

    CommandNode() {
        node::NodeOptions options;
        options.data_protection = crypto::DataProtection::in_folder(dir.path() / "protection");
        options.network.discovery.reset();
        options.network.upnp.enabled = false;
        options.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
        node = pool.run(node::Node::open_with_bind(pool.io.get_executor(), dir.path() / "node",
                                                   types::SocketAddr(boost::asio::ip::make_address("127.0.0.2"), 0),
                                                   false, std::move(options)));
        dispatcher = std::make_unique<desktop::Dispatcher>(pool.io.get_executor());
        dispatcher->managed().set(std::make_shared<desktop::app::NodeHandle>(node));
        dispatcher->managed().set(std::make_shared<desktop::commands::BlockingPool>(2));
        desktop::commands::install_linked(*dispatcher);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "node")) {
            if (entry.path().extension() == ".db") db_path = entry.path();
        }
    }
    ~CommandNode() {
        pool.run([](node::Node* n) -> boost::asio::awaitable<int> {
            co_await n->close();
            co_return 0;
        }(node.get()));
    }
    CommandNode(const CommandNode&) = delete;
    CommandNode& operator=(const CommandNode&) = delete;

    // The command's value; throws with its error text when it fails.
    desktop::Json call(const std::string& name, desktop::Json args = desktop::Json::object()) {
        auto answer = dispatcher->call(name, std::move(args)).get();
        if (!answer.ok) throw std::runtime_error(name + ": " + answer.error_text());
        return answer.value;
    }

    // Runs `fn(storage)` on one of the node's database connections.
    template <class F>
    void with_db(F fn) {
        pool.run([](node::Node* n, F fn) -> boost::asio::awaitable<int> {
            auto getting = n->storage->get();
            auto db = co_await std::move(getting);
            fn(*db);
            co_return 0;
        }(node.get(), std::move(fn)));
    }
};

}  // namespace nimbrel::bench
