// The desktop's side of the wake health check.
#include "app/wake.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "nimbrel/network/wake_check.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop::app {

namespace asio = boost::asio;

// Runs one health check per resume as a detached coroutine on the dispatcher's run time. The
// resume callback fetches the handle and returns without waiting; the coroutine then gets the
// node, awaits the network check and passes on its count. Its local node pointer keeps the node
// alive across that await.
asio::awaitable<std::uint64_t> wake_health_check(std::shared_ptr<NodeHandle> node_state) {
    auto getting = get_node(*node_state);
    std::shared_ptr<node::Node> node = co_await std::move(getting);
    auto checking = network::wake_health_check(*node->network);
    const std::uint64_t removed = co_await std::move(checking);
    if (removed > 0) util::logger("desktop")->info("Wake health check: removed dead connections removed={}", removed);
    co_return removed;
}

bool on_resume(Dispatcher& dispatcher) {
    std::shared_ptr<NodeHandle> node_state = dispatcher.managed().get<NodeHandle>();
    if (!node_state) return false;
    // The handle moves into the coroutine's by-value parameter, so it outlives this function. The
    // completion handler ignores the count, which the coroutine has already logged.
    asio::co_spawn(dispatcher.run_time(), wake_health_check(std::move(node_state)),
                   [](std::exception_ptr error, std::uint64_t) {
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           util::logger("desktop")->debug("Wake health check ended early error={}", e.what());
                       } catch (...) {
                       }
                   });
    return true;
}

}  // namespace nimbrel::desktop::app
