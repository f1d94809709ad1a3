// The start sequence of the process: open the manager on the data folder,
// and when no identity could be started, create "My Identity" and switch to
// it. A failure after a node opened closes that node before the error
// ends the start.
#include <exception>

#include "nimbrel/identity/layout.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::identity {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<StartedIdentity> start_identity(asio::any_io_executor executor, fs::path base_dir,
                                                node::NodeOptions options, std::optional<types::SocketAddr> bind_addr,
                                                bool low_resource) {
    auto opening = IdentityManager::open(executor, std::move(base_dir), bind_addr, low_resource, std::move(options));
    std::unique_ptr<IdentityManager> manager = co_await std::move(opening);
    if (manager->active_id()) {
        auto node = manager->node();
        co_return StartedIdentity{std::move(node), std::move(manager)};
    }
    util::logger("identity")->info("No identity found \u2014 creating initial identity for first-run setup");
    std::exception_ptr failure;
    std::shared_ptr<node::Node> node;
    try {
        const NodeId id = manager->create_identity(std::string(kDefaultIdentityName));
        auto switching = manager->switch_identity(id);
        node = co_await std::move(switching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto closing = manager->close();
        co_await std::move(closing);
        std::rethrow_exception(failure);
    }
    co_return StartedIdentity{std::move(node), std::move(manager)};
}

}  // namespace nimbrel::identity
