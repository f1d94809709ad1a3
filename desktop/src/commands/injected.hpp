// The values the application hands command bodies instead of reading them
// from the call, each looked up by its type among the dispatcher's managed
// values: the node handle `nodeState` (app/node_handle.hpp), the identity
// manager `idState`, the shell's application handle, and the blocking pool
// that file writes and name lookups run on. A body names what it takes in its
// parameters; the table says which of the first three each command takes.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/node_handle.hpp"
#include "nimbrel/runtime/blocking_pool.hpp"
#include "nimbrel/runtime/mutex.hpp"

namespace nimbrel::identity {
class IdentityManager;
}

namespace nimbrel::desktop::shell {
class Shell;
}

namespace nimbrel::desktop::commands {

using app::NodeHandle;
using BlockingPool = runtime::BlockingPool;

// `idState`: the identity manager behind an asynchronous mutex. An identity
// command locks it before it touches the manager and holds it to the end of
// its work, so identity operations run one at a time in the order they ask.
class IdentityState {
public:
    explicit IdentityState(std::shared_ptr<identity::IdentityManager> manager) : manager_(std::move(manager)) {}
    IdentityState(const IdentityState&) = delete;
    IdentityState& operator=(const IdentityState&) = delete;

    class Locked {
    public:
        Locked(runtime::AsyncMutex::Guard guard, identity::IdentityManager* manager)
            : guard_(std::move(guard)), manager_(manager) {}
        identity::IdentityManager& manager() const { return *manager_; }
        identity::IdentityManager* operator->() const { return manager_; }
        void release() { guard_.release(); }

    private:
        runtime::AsyncMutex::Guard guard_;
        identity::IdentityManager* manager_;
    };

    boost::asio::awaitable<Locked> lock() {
        auto locking = mutex_.lock();
        auto guard = co_await std::move(locking);
        co_return Locked(std::move(guard), manager_.get());
    }

    // For tests that hold the lock themselves.
    runtime::AsyncMutex& mutex() { return mutex_; }

private:
    runtime::AsyncMutex mutex_;
    std::shared_ptr<identity::IdentityManager> manager_;
};

// The shell's application handle (`app`): the window whose dialogs a command
// may open. Only the window's thread may touch the shell; a body that runs as
// a task hands its work there.
struct AppHandle {
    shell::Shell* shell = nullptr;
};

}  // namespace nimbrel::desktop::commands
