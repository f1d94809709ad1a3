// The ids this installation writes as: the network id and every posting
// identity. Where a feature asks whether something is the node's own (its
// posts to replicate, the weight of its blobs), it asks of all of them.
#pragma once

#include <vector>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::storage {
class Storage;
}

namespace nimbrel::node {

class Node;

// The network id, the default posting identity and every stored posting
// identity, each once, in that order. A failed read of the stored ones
// leaves the first two.
std::vector<types::NodeId> own_ids(storage::Storage& db, const Node& node);

}  // namespace nimbrel::node
