// The setup of the application's shared values: the start sequence runs to
// completion on the run time while the caller (the window's thread, before
// the page loads) waits; then the node's background start is spawned, and
// only then are `nodeState` and `idState` registered, so that no command
// body can run before both exist. A failed start registers nothing and
// throws its error: the application ends without answering any command.
#pragma once

#include <filesystem>
#include <optional>

#include "app/node_services.hpp"
#include "dispatcher.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::desktop::app {

struct StartOptions {
    // What every node of the run opens with (the identity manager keeps them).
    node::NodeOptions node_options;
    // A fixed bind address for every node; none in normal use.
    std::optional<types::SocketAddr> bind;
    // The node's bootstrap, run by the background start.
    Bootstrap bootstrap;
};

// `data_dir` is prepared already (chosen, created, a pending reset carried
// out). Returns the node the start opened.
std::shared_ptr<node::Node> start_application(Dispatcher& dispatcher, const std::filesystem::path& data_dir,
                                              StartOptions options);

}  // namespace nimbrel::desktop::app
