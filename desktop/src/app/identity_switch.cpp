// The switch sequence and its two ways back to a running node.
#include "app/identity_switch.hpp"

#include <exception>
#include <optional>
#include <string>

#include "app/node_services.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop::app {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("desktop"); }

std::string text_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Starts the services of the manager's running node and puts it into the
// handle.
asio::awaitable<std::shared_ptr<node::Node>> install(identity::IdentityManager& manager, NodeHandle& node_state) {
    std::shared_ptr<node::Node> running = manager.node();
    auto starting = start_services(running);
    co_await std::move(starting);
    auto replacing = node_state.replace(running);
    co_await std::move(replacing);
    co_return running;
}

}  // namespace

asio::awaitable<std::shared_ptr<node::Node>> switch_running_identity(commands::IdentityState& identities,
                                                                     NodeHandle& node_state, types::NodeId id) {
    auto locking = identities.lock();
    auto locked = co_await std::move(locking);
    identity::IdentityManager& manager = locked.manager();
    const std::optional<types::NodeId> previous = manager.active_id();

    std::exception_ptr failure;
    try {
        auto switching = manager.switch_identity(id);
        co_await std::move(switching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        auto installing = install(manager, node_state);
        co_return co_await std::move(installing);
    }

    if (manager.active_id() == id) {
        // The new node runs; only a write after its start failed.
        auto installing = install(manager, node_state);
        co_await std::move(installing);
        std::rethrow_exception(failure);
    }
    if (manager.active_id() || !previous) std::rethrow_exception(failure);  // nothing was closed

    // The new node did not open and the old one is closed: bring the
    // previous identity back.
    std::exception_ptr reopen_failure;
    try {
        auto reopening = manager.switch_identity(*previous);
        co_await std::move(reopening);
    } catch (...) {
        reopen_failure = std::current_exception();
    }
    if (manager.active_id()) {
        auto installing = install(manager, node_state);
        co_await std::move(installing);
        log()->warn("Reopened previous identity after a failed switch error={}", text_of(failure));
    } else {
        log()->error("The previous identity could not be reopened after a failed switch error={} reopen_error={}",
                     text_of(failure), text_of(reopen_failure));
    }
    std::rethrow_exception(failure);
}

}  // namespace nimbrel::desktop::app
