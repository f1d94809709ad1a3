// The resume event's work: the health check of the running node's mesh
// links, started as a task of its own for each resume. Before the node
// handle exists (the start has not finished) a resume starts nothing.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/node_handle.hpp"
#include "dispatcher.hpp"

namespace nimbrel::desktop::app {

// Copies the running node out of the handle, runs its network's health
// check and logs "Wake health check: removed dead connections" with the
// count when it removed any. Returns the count.
boost::asio::awaitable<std::uint64_t> wake_health_check(std::shared_ptr<NodeHandle> node_state);

// The run-event callback's answer to a resume: spawns the check detached on
// the run time when `nodeState` is registered; true when it did.
bool on_resume(Dispatcher& dispatcher);

}  // namespace nimbrel::desktop::app
