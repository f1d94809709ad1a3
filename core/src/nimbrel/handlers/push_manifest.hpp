// Pushed CDN manifests: each kept only when its author's signature verifies,
// its author is the post's where this node knows the post or an earlier
// manifest of the file, and it is newer than the manifest held (an equal
// time is not newer); the sender recorded as a holder of the file; each kept
// manifest passed on, one per message, to the file's other recent holders
// that are mesh peers; and, for a followed author, the posts this node lacks
// fetched from the sender by a task of their own. The database work runs in
// one transaction without the manager's lock, which is taken only to read
// the stores and the forward targets' connections; nothing is sent under it.
// A push names each file once and at most `kMaxManifestsPerPush` files: the
// rest is left unread.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/protocol/blob.hpp"

namespace nimbrel::handlers {

// The posts a push asks to fetch, each with its author.
using FetchList = std::vector<std::pair<types::PostId, types::NodeId>>;
inline constexpr std::size_t kMaxFetchPosts = 10;
inline constexpr std::size_t kMaxManifestsPerPush = 10'000;

struct ManifestPushOutcome {
    std::size_t stored = 0;
    std::size_t relayed = 0;  // forwards attempted
    FetchList fetch;
};

// Applies the push and sends its forwards. The caller starts the fetch of
// the outcome's list. Never fails.
boost::asio::awaitable<ManifestPushOutcome> handle_manifest_push(const connection::ManagerHandle& manager,
                                                                 const types::NodeId& sender,
                                                                 const protocol::ManifestPushPayload& payload);

}  // namespace nimbrel::handlers
