// Adding to a peer's stored addresses without replacing them. What this node
// has stored of a peer is never overwritten by one new sighting: what others
// say (a refusal's redirect, a neighbour's report) only adds the addresses new
// to a known peer, after its own and up to kMaxAddressesPerNode in all; an
// address this node reached the peer at goes first, the stored ones after it
// in their order (the last one dropped when there is no room). A peer not
// stored yet gets a row with the first of them.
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

// Adds `addresses` to the record of `peer` after its own. Returns whether a
// row was written; an empty or nothing-new list writes nothing. Storage
// errors propagate.
bool add_peer_addresses(storage::Storage& db, const types::NodeId& peer,
                        const std::vector<types::SocketAddr>& addresses);

// Puts `reached`, the addresses a connection to `peer` was made through,
// before its stored ones, in one transaction, and stamps the peer seen (also
// for an empty list). Storage errors propagate.
void put_reached_addresses_first(storage::Storage& db, const types::NodeId& peer,
                                 const std::vector<types::SocketAddr>& reached);

}  // namespace nimbrel::connection
