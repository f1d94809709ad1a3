// The one-way pushes the node applies, entered into the stream dispatch's
// case table: neighbour lists, profiles, deletions, visibility changes,
// social notices, holder registrations, manifests, circle profiles and
// engagement diffs. Each case decodes the body the dispatch read under the
// type's cap; a body that does not decode fails the stream with the
// reader's error before anything is applied. The tasks a case leaves
// running (fetches and diff relays) belong to the node's task set, so they
// end when the node closes. A manifest push starts a fetch only when its
// sender has none running and fewer than kMaxManifestFetches run in all.
#pragma once

#include <cstddef>
#include <memory>

#include "nimbrel/handlers/case_table.hpp"
#include "nimbrel/handlers/push_fetch.hpp"
#include "nimbrel/handlers/push_seen.hpp"
#include "nimbrel/runtime/task_set.hpp"

namespace nimbrel::handlers {

inline constexpr std::size_t kMaxManifestFetches = 16;

struct PushServices {
    std::shared_ptr<runtime::TaskSet> tasks;
    // The circle profiles and diffs this node has already passed on; made
    // fresh when not given.
    std::shared_ptr<RelayDigests> relayed;
    FetchLimits fetch_limits;
};

void register_push_cases(CaseTable& table, PushServices services);

}  // namespace nimbrel::handlers
