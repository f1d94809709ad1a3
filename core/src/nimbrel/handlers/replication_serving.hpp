// Answering a replication offer: the posts this node already holds are all
// accepted; missing ones are accepted while the request's pull budget lasts
// (a flat 1 MiB each of 20 MiB, so at most 20), the rest rejected; each id
// is answered once, and ids past the first 10,000 are rejected unread. The
// requester is recorded as a holder of every accepted post, and the missing
// ones are fetched back from it afterwards, in a task that holds no permit.
// The request waits for a replication permit before it reads anything and
// then has 30 s to arrive, so silent requesters cannot keep the permits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/handlers/case_table.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/task_set.hpp"

namespace nimbrel::handlers {

inline constexpr std::uint64_t kReplicationPullBudget = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kReplicationChargePerPost = 1024ull * 1024;
inline constexpr std::chrono::milliseconds kReplicationReadLimit{30'000};
// The distinct post ids of one offer that are looked at; the rest are rejected.
inline constexpr std::size_t kMaxOfferedPosts = 10'000;

struct ReplicationServing {
    std::shared_ptr<runtime::Clock> clock;
    // Where the fetch-back tasks run; they end with the node.
    std::shared_ptr<runtime::TaskSet> background;
};

// Reads the stream itself, after its permit.
boost::asio::awaitable<void> serve_replication_request(RequestCall call, ReplicationServing serving);

}  // namespace nimbrel::handlers
