// Syncing with one peer on demand (after a follow, or when the user asks):
// reach it by id, set its follow's sync time back to 0, pull from it, fetch
// its engagement headers and, when posts came in, prefetch their attachment
// blobs from it. No limit of its own; the caller bounds the whole.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/node/connect_by_id_calls.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

// Fails with the connect cascade's error (the follow row then untouched) or
// the pull's. The pull goes through the network front, over a mesh link, a
// session, or the relay's pipe the cascade handed back. A failed engagement
// fetch counts 0 headers; a failed follow update is dropped.
boost::asio::awaitable<void> sync_with(std::shared_ptr<Node> node, types::NodeId target);

// The same with the connect step made over `calls`.
boost::asio::awaitable<void> sync_with(std::shared_ptr<Node> node, types::NodeId target, ConnectCalls& calls);

}  // namespace nimbrel::node
