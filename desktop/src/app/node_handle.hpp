// The node handle `nodeState`: the application's one access point to the
// running identity's node, an asynchronous read-write lock over a shared
// `Node`. Readers hold the read side only to copy the node's pointer, never
// across their own work, so any number of commands copy at once and a command
// that copied the node before an identity switch finishes on that node. The
// switch is the only writer: its write waits for the readers present, puts
// the new node in and lets go.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/rw_lock.hpp"

namespace nimbrel::node {
class Node;
}

namespace nimbrel::desktop::app {

struct NodeHandleProbe;

class NodeHandle {
public:
    explicit NodeHandle(std::shared_ptr<node::Node> node);
    NodeHandle(const NodeHandle&) = delete;
    NodeHandle& operator=(const NodeHandle&) = delete;

    // A shared reference to the current node; waits only while a switch
    // writes. The read side is released before this returns.
    boost::asio::awaitable<std::shared_ptr<node::Node>> get();

    // The identity switch's write: waits for the readers that hold the lock,
    // puts `next` in and returns the node it replaced.
    boost::asio::awaitable<std::shared_ptr<node::Node>> replace(std::shared_ptr<node::Node> next);

private:
    friend struct NodeHandleProbe;  // tests hold the read side themselves

    runtime::AsyncRwLock lock_;
    std::shared_ptr<node::Node> node_;  // guarded by lock_
};

// What every command body that takes `nodeState` calls first.
boost::asio::awaitable<std::shared_ptr<node::Node>> get_node(NodeHandle& state);

}  // namespace nimbrel::desktop::app
