// Fetching what a pushed manifest announced, from the peer that pushed it
// and over its mesh link only: the posts this node lacks (each stored only
// when it is the id asked for, its bytes give that id and its author is the
// manifest's), a holder notice back to the sender for each post newly
// stored, and then the attachments of those posts (each stored only when its
// bytes hash to its id). Every exchange has a time limit; none runs under
// the manager's lock; nothing is retried and no other peer is asked.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/handlers/push_manifest.hpp"

namespace nimbrel::handlers {

struct FetchLimits {
    // Sending a request, and the wait for its reply's type byte.
    std::chrono::milliseconds request{10'000};
    // Reading a post reply's body once its type has come. (A blob exchange
    // is bounded as a whole by the blob fetch itself, 30 s.)
    std::chrono::milliseconds post_body{30'000};
};

struct FetchSummary {
    std::size_t discovered = 0;    // posts newly stored
    std::size_t blobs_stored = 0;  // fetched, checked and on disk
};

// The task the manifest case starts. Never fails.
boost::asio::awaitable<FetchSummary> fetch_manifest_push_posts(connection::ManagerHandle manager,
                                                               types::NodeId sender, FetchList fetch,
                                                               FetchLimits limits = {});

}  // namespace nimbrel::handlers
