// The start of the application's node and the registration of its handles.
#include "app/start.hpp"

#include <exception>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/injected.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Brings the node up in two stages: the identity start is awaited through a future, which blocks
// the calling thread, and the bootstrap then runs detached on the same executor. The caller must
// therefore not be a thread the executor needs for that start, or the wait could never end. The
// node pointer is shared between the background task, the registered handle and the return value.
std::shared_ptr<node::Node> start_application(Dispatcher& dispatcher, const fs::path& data_dir, StartOptions options) {
    util::logger("desktop")->info("Opening node via IdentityManager data_dir={}", data_dir.string());
    auto executor = dispatcher.run_time();
    std::future<identity::StartedIdentity> starting =
        asio::co_spawn(executor, identity::start_identity(executor, data_dir, std::move(options.node_options),
                                                          options.bind),
                       asio::use_future);
    identity::StartedIdentity started = starting.get();  // the start's error is thrown here

    // Only `bootstrap` is moved here; `node_options` went into the identity start above, so each
    // member of `options` is consumed once.
    asio::co_spawn(executor, start_after_bootstrap(data_dir, started.node, std::move(options.bootstrap)),
                   [](std::exception_ptr error) {
                       // A null pointer means the task ended normally. An error is logged or
                       // swallowed, so it never undoes the registrations below.
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           util::logger("desktop")->warn("Background start ended early error={}", e.what());
                       } catch (...) {
                       }
                   });
    dispatcher.managed().set(std::make_shared<NodeHandle>(started.node));
    dispatcher.managed().set(std::make_shared<commands::IdentityState>(
        std::shared_ptr<identity::IdentityManager>(std::move(started.manager))));
    return started.node;
}

}  // namespace nimbrel::desktop::app
