// What the benchmarks of the application's commands (bench/*_commands.cpp)
// share: a node of its own in a scratch folder on 127.0.0.2, every outside
// service off, with the linked command bodies in a dispatcher on the node's
// run time, as the application binds them; and the references' read-only
// connection of their own to its database through SQLite's C API.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <sqlite3.h>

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

// A read-only connection of its own to a database, for the bare references.
struct BareDb {
    sqlite3* db = nullptr;
    explicit BareDb(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            throw std::runtime_error("cannot open the database");
        }
    }
    ~BareDb() { sqlite3_close(db); }
    BareDb(const BareDb&) = delete;
    BareDb& operator=(const BareDb&) = delete;

    // Prepares, steps every row reading every column, finalises; the rows.
    std::size_t run(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            throw std::runtime_error("bad statement: " + sql.substr(0, 120));
        }
        std::size_t rows = 0, bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            ++rows;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                sqlite3_column_blob(st, c);
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
            }
        }
        sqlite3_finalize(st);
        return rows + bytes * 0;
    }
};

}  // namespace nimbrel::bench
