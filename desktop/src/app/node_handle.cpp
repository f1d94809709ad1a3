// The node handle's two sides.
#include "app/node_handle.hpp"

#include <utility>

namespace nimbrel::desktop::app {

NodeHandle::NodeHandle(std::shared_ptr<node::Node> node) : node_(std::move(node)) {}

boost::asio::awaitable<std::shared_ptr<node::Node>> NodeHandle::get() {
    auto reading = lock_.read();
    auto guard = co_await std::move(reading);
    std::shared_ptr<node::Node> node = node_;
    guard.release();
    co_return node;
}

boost::asio::awaitable<std::shared_ptr<node::Node>> NodeHandle::replace(std::shared_ptr<node::Node> next) {
    auto writing = lock_.write();
    auto guard = co_await std::move(writing);
    std::shared_ptr<node::Node> previous = std::exchange(node_, std::move(next));
    guard.release();
    co_return previous;
}

boost::asio::awaitable<std::shared_ptr<node::Node>> get_node(NodeHandle& state) {
    auto getting = state.get();
    co_return co_await std::move(getting);
}

}  // namespace nimbrel::desktop::app
