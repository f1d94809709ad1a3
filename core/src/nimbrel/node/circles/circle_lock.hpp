// One lock per circle of an identity: the work that reads a circle's group
// key at one epoch and writes the next (a rotation, a member's key) holds it,
// so two such steps of one circle never interleave. Circles of different
// names, and different identities, never wait for each other.
#pragma once

#include <memory>
#include <string_view>

#include "nimbrel/runtime/mutex.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node::circles {

// The lock of circle `name` (compared byte for byte) of the identity whose
// network id is `owner`; the same object for every caller while the process
// runs.
std::shared_ptr<runtime::AsyncMutex> circle_lock(const types::NodeId& owner, std::string_view name);

}  // namespace nimbrel::node::circles
