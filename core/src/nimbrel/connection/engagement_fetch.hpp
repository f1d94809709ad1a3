// Refreshing the engagement headers (reactions, comments, comment policy) of
// the stored posts that are due for a check, by asking one peer about each,
// one request after another. Results are written once per batch of 20, so
// an interrupted run keeps the batches already written. A header is stored
// only for the post it was asked for, under that post's stored author, when
// it is newer than the one held and every signature in it holds; its policy
// only when the serving peer is the author.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"

namespace nimbrel::storage {
class StoragePool;
}

namespace nimbrel::connection {

inline constexpr std::size_t kEngagementBatch = 20;
// One header request and its reply.
inline constexpr std::chrono::milliseconds kHeaderItemLimit{10'000};

// The number of headers stored. Fails only when the due posts cannot be read.
boost::asio::awaitable<std::uint64_t> fetch_engagement_unlocked(transport::Connection conn,
                                                                std::shared_ptr<storage::StoragePool> storage,
                                                                NodeId peer, std::shared_ptr<runtime::Clock> clock);

// The actor's fetch: the peer's mesh connection ("not connected to " and the
// id without one), then the fetch above.
boost::asio::awaitable<std::uint64_t> fetch_engagement_from_peer(const ManagerHandle& manager, const NodeId& peer);

}  // namespace nimbrel::connection
