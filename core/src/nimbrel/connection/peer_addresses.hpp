// Adding to a peer's stored addresses without replacing them. What this node
// has stored of a peer is never overwritten by one new sighting (an address
// dialled, a refusal's redirect, a neighbour's report): a known peer keeps its
// own addresses in their order and gains only those new to it, up to
// kMaxAddressesPerNode in all; a peer not stored yet gets a row with the
// first of them.
#pragma once

#include <cstddef>
#include <vector>

#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::connection {

inline constexpr std::size_t kMaxAddressesPerNode = 16;

// The entries of `addresses` that are neither in `known` nor repeated, in
// their order, as many as fit beside `known` within kMaxAddressesPerNode.
std::vector<types::SocketAddr> fresh_addresses(const std::vector<types::SocketAddr>& known,
                                               const std::vector<types::SocketAddr>& addresses);

// Adds `addresses` to the record of `peer` as above. Returns whether a row
// was written; an empty or nothing-new list writes nothing. Storage errors
// propagate.
bool add_peer_addresses(storage::Storage& db, const types::NodeId& peer,
                        const std::vector<types::SocketAddr>& addresses);

}  // namespace nimbrel::connection
