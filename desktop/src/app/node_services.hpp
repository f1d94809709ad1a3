// The start of a node's background work from the desktop: the periods every
// node of this process runs its services with (the defaults, or a test
// configuration's), and the task that follows the start sequence: the
// node's bootstrap with the base data folder, then the services unless the
// same identity was found active on another device.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/node/service_settings.hpp"

namespace nimbrel::node {
class Node;
}

namespace nimbrel::desktop::app {

// Set once at start-up, before any node opens; every later start of a
// node's services (the start, an identity switch, a cleared duplicate flag)
// uses them.
void set_service_settings(node::ServiceSettings settings);
node::ServiceSettings service_settings();

// The node's services with the settings above; one set per node.
boost::asio::awaitable<void> start_services(std::shared_ptr<node::Node> node);

// The node's first contact with the network, given the base data folder
// (where the bootstrap files lie). Its failure is thrown.
using Bootstrap = std::function<boost::asio::awaitable<void>(std::shared_ptr<node::Node>, std::filesystem::path)>;

// Bootstrap (a failure is logged at warn as "Background bootstrap failed"
// and the task goes on), then the duplicate-identity flag read once: when it
// is raised, "Duplicate identity detected — skipping sync tasks" at warn and
// nothing starts; otherwise the node's services. An empty `bootstrap` is
// skipped.
boost::asio::awaitable<void> start_after_bootstrap(std::filesystem::path data_dir, std::shared_ptr<node::Node> node,
                                                   Bootstrap bootstrap);

}  // namespace nimbrel::desktop::app
