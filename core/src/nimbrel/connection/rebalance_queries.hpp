// The unique N2 contributions of many reporters in one walk of the index on
// the reported node, instead of one probe per reported node and reporter:
// slot upkeep asks it of every mesh peer on every pass.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::connection {

struct UniqueN2Counts {
    // Per reporter, the nodes of its N1 report that no other reporter lists.
    // A reporter without such nodes is absent.
    std::map<types::NodeId, std::uint64_t> counts;
    // Reporters with a stored row no id reader accepts: counting one of them
    // alone would fail.
    std::set<types::NodeId> unreadable;

    // What counting `reporter` alone answers; a failure counts as 0.
    std::uint64_t count_of(const types::NodeId& reporter) const;
};

UniqueN2Counts count_unique_n2_all(storage::Storage& db);

}  // namespace nimbrel::connection
