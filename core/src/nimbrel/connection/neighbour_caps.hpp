// Bounds on what one peer's neighbour reports may occupy in the database, so
// that a peer sending ever new ids cannot grow the rings or the peer table
// without end. The ring rows it reported most recently are the ones kept; the
// addresses a node has already are never replaced by a third party's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nimbrel/connection/peer_addresses.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::connection {

// Ids taken from one reported list, and rows kept per reporter and share.
inline constexpr std::size_t kMaxReportedIds = 10'000;

enum class ReportedShare {
    N1,  // the reporter's direct neighbours (reachable_n2)
    N2,  // the reporter's second ring (reachable_n3)
};

// Peer rows one reporter may add over time (addresses per node: peer_addresses.hpp).
inline constexpr std::size_t kMaxPeersAddedPerReporter = 100;

// Stores addresses `reporter` gives for a third node. A node not yet known
// gets a row (introduced by the reporter) only while the reporter has added
// fewer than `reporter_cap` rows; a known node keeps its own addresses and
// gains only those new to it, up to kMaxAddressesPerNode in all. Returns
// whether anything was written.
bool store_reported_addresses(storage::Storage& db, const types::NodeId& node,
                              const std::vector<types::SocketAddr>& addresses, const types::NodeId& reporter,
                              std::size_t reporter_cap = kMaxPeersAddedPerReporter);

// Deletes the reporter's oldest rows of `share` beyond `cap`; returns how many.
std::uint64_t trim_reported_share(storage::Storage& db, ReportedShare share, const types::NodeId& reporter,
                                  std::size_t cap);

}  // namespace nimbrel::connection
