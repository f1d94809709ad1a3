// Pushed changes to stored records: the sender's public profile, signed
// deletions of posts and changed visibilities. Each message is checked, then
// written in one transaction on one database connection without the
// manager's lock; one item's storage failure never stops the rest. Repeats
// count once and a list counts only its first 10,000 distinct items. Nothing
// is logged or replied.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/protocol/push.hpp"

namespace nimbrel::handlers {

inline constexpr std::size_t kMaxDeleteRecordsPerPush = 10'000;
inline constexpr std::size_t kMaxVisibilityUpdatesPerPush = 10'000;

// Only the sender's own profile is stored, the newest it names; the
// storage's age rule decides.
boost::asio::awaitable<void> handle_profile_update(const connection::ManagerHandle& manager,
                                                   const types::NodeId& sender,
                                                   const protocol::ProfileUpdatePayload& payload);

// A record is kept only when its signature verifies and its signer is the
// stored post's author (for a post not held, it blocks only its signer's
// post); the post, its rows, its blob rows and blob files go only when the
// record's author wrote it.
boost::asio::awaitable<void> handle_delete_records(const connection::ManagerHandle& manager,
                                                   const types::NodeId& sender,
                                                   const protocol::DeleteRecordPayload& payload);

// Applied only when the update's author is the sender and the stored post's
// author; the last update of a post counts. Fails, applying none, when a
// post cannot be read.
boost::asio::awaitable<void> handle_visibility_updates(const connection::ManagerHandle& manager,
                                                       const types::NodeId& sender,
                                                       const protocol::VisibilityUpdatePayload& payload);

}  // namespace nimbrel::handlers
