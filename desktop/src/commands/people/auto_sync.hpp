// The sync that follows a follow: the newly followed node is reached and
// pulled from at once, so its posts need not wait for the periodic pull.
// Nothing of it reaches the page; the follow stays whatever happens.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {
class Node;
}

namespace nimbrel::desktop::commands::people {

// Syncs with `target` against a deadline of 15 s on the node's clock; at the
// deadline the sync is dropped where it stands ("Auto-sync after follow
// timed out (15s)"), a failure is logged ("Auto-sync after follow failed");
// both at debug level only.
boost::asio::awaitable<void> follow_auto_sync(std::shared_ptr<node::Node> node, types::NodeId target);

// Starts follow_auto_sync among the node's own tasks without waiting for it;
// false when the node is closing.
bool spawn_follow_auto_sync(std::shared_ptr<node::Node> node, types::NodeId target);

}  // namespace nimbrel::desktop::commands::people
