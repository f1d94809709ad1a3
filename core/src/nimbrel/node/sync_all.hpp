// Syncing with every peer at once, when the user asks: a pull from each mesh
// peer, then the group-key distributions that are stored but not applied
// yet, read with every posting identity and the network key.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::storage {
class Storage;
}

namespace nimbrel::node {

class Node;

// Logs "Pull complete: {posts} posts from {peers} peers", then "Applied group
// key distributions applied={n}" when n > 0. Reports no failure: a failed
// peer is skipped by the pull, a failed distribution pass is dropped.
boost::asio::awaitable<void> sync_all(Node& node);

// Applies the stored distributions that are not authored by one of `own`
// (this installation writes those itself and holds their keys), each read
// with `identities`; a distribution whose admin is not verified yet is tried
// again after another one wrote a key. The number that wrote a key row.
std::size_t apply_received_distributions(storage::Storage& db, std::span<const types::PostingIdentity> identities,
                                         std::span<const types::NodeId> own);

}  // namespace nimbrel::node
