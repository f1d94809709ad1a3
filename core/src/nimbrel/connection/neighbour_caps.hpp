// Bounds on what one peer's neighbour reports may occupy in the database, so
// that a peer sending ever new ids cannot grow the rings without end. The
// rows it reported most recently are the ones kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::connection {

// Ids taken from one reported list, and rows kept per reporter and share.
inline constexpr std::size_t kMaxReportedIds = 10'000;

enum class ReportedShare {
    N1,  // the reporter's direct neighbours (reachable_n2)
    N2,  // the reporter's second ring (reachable_n3)
};

// Deletes the reporter's oldest rows of `share` beyond `cap`; returns how many.
std::uint64_t trim_reported_share(storage::Storage& db, ReportedShare share, const types::NodeId& reporter,
                                  std::size_t cap);

}  // namespace nimbrel::connection
