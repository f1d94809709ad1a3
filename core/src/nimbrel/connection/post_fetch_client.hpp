// Fetching one post from a named holder: over its mesh link or session, else
// over a connection dialled for this fetch alone. What comes back is handed
// on only when it is the post asked for and its id verifies against its
// bytes, so a caller may store it as it is.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/protocol/sync.hpp"

namespace nimbrel::connection {

// The reply's type byte, and each other step of the exchange.
inline constexpr std::chrono::milliseconds kPostFetchStepLimit{10'000};

// None when the holder answers with another type or does not have the post.
// Fails with "No address for post holder", "Invalid endpoint ID", the dial's
// error, "post fetch reply timed out (10s)" or the transport's and framing's
// own texts.
boost::asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(const ManagerHandle& manager,
                                                                     ActorServices& services, const NodeId& holder,
                                                                     const types::PostId& post_id);

// The same exchange on a connection the caller already holds (no dial);
// fails with the request's and reply's time-outs or the stream's errors.
boost::asio::awaitable<std::optional<protocol::SyncPost>> post_fetch_over(transport::Connection conn,
                                                                          runtime::Clock& clock,
                                                                          const types::PostId& post_id);

}  // namespace nimbrel::connection
