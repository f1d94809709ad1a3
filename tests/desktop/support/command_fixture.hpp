// The command test fixture: the application's start (app::start_application)
// on a temporary data folder and the loopback test configuration: the
// identity manager's start sequence, which makes "My Identity", its node on
// a loopback address with every outside service off, bootstrapping for its
// whole life (no background service runs unless a test starts them), behind
// the node handle `nodeState`, the manager behind
// `idState`, the blocking pool beside them, and every command body linked
// into the test bound into a dispatcher on a real run time. Calls go through
// Dispatcher::call exactly as the page's do, argument checks included:
//
//     CommandFixture f;
//     Json page = f.ok("get_feed_page", {{"limit", 20}});
//     EXPECT_EQ(f.error("delete_post", {{"postIdHex", "xy"}}), "Invalid character 'x' at position 0");
//
// The node's own objects are reachable for setting up and checking state
// (f.node(), f.run(...) to await on the run time).
#pragma once

#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "app/node_handle.hpp"
#include "commands/injected.hpp"
#include "dispatcher.hpp"
#include "nimbrel/node/node.hpp"
#include "run_time.hpp"

namespace nimbrel::identity {
class IdentityManager;
}

namespace nimbrel::desktop::commands {
class Binder;
}

namespace nimbrel::desktop::testing {

class CommandFixture {
public:
    struct Options {
        // The node's clock; the system clock when not given.
        std::shared_ptr<runtime::Clock> clock;
        // Worker threads of the run time.
        std::size_t threads = 4;
        // Bind every linked body (commands::bind_linked); off for a test
        // that binds its own into dispatcher() through a Binder.
        bool bind_linked = true;
    };

    CommandFixture();
    explicit CommandFixture(Options options);
    ~CommandFixture();
    CommandFixture(const CommandFixture&) = delete;
    CommandFixture& operator=(const CommandFixture&) = delete;

    // One call, answered through the dispatcher; waits for the answer.
    Answer call(std::string name, Json args = Json::object());
    // The value of a call that must succeed (a test failure otherwise).
    Json ok(std::string name, Json args = Json::object());
    // The error text of a call that must fail (a test failure otherwise).
    std::string error(std::string name, Json args = Json::object());

    // The node the start opened (after a switch, node_state() has the new one).
    const std::shared_ptr<node::Node>& node() const { return node_; }
    app::NodeHandle& node_state() { return *node_state_; }
    commands::IdentityState& identities() { return *identities_; }
    identity::IdentityManager& manager() { return *manager_; }
    // The data folder the manager runs on (`identities/` inside).
    std::filesystem::path data_dir() const { return dir_ / "data"; }
    Dispatcher& dispatcher() { return *dispatcher_; }
    boost::asio::any_io_executor executor() { return run_time_.executor(); }
    // The temporary folder (the data folder and a sealing key inside).
    const std::filesystem::path& dir() const { return dir_; }
    // Names of the table's rows that no linked body serves.
    const std::vector<std::string_view>& unbound() const { return unbound_; }
    // Registers the bodies of `binder` (with bind_linked off).
    void install(commands::Binder& binder);

    // Runs `task` on the run time and waits for its value (or exception).
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        std::promise<T> done;
        auto future = done.get_future();
        boost::asio::co_spawn(run_time_.executor(), std::move(task), [&done](std::exception_ptr e, auto... value) {
            if (e) done.set_exception(e);
            else done.set_value(std::move(value)...);
        });
        return future.get();
    }

private:
    RunTime run_time_;
    std::filesystem::path dir_;
    // Owned by `idState`.
    identity::IdentityManager* manager_ = nullptr;
    std::shared_ptr<node::Node> node_;
    std::shared_ptr<app::NodeHandle> node_state_;
    std::shared_ptr<commands::IdentityState> identities_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::vector<std::string_view> unbound_;
};

}  // namespace nimbrel::desktop::testing
