// Handing stored content to any peer that asks: one public post (an
// encrypted or circle post is answered as not held), and one blob with the
// manifest that says who holds it. A served blob is charged whole to the
// blob store's hourly delivery budget first (over budget it is answered as
// not held, and nothing is charged or recorded); a requester that gives
// usable addresses is recorded as a holder with at most 16 of them, and is
// told to fetch from the recorded holders instead once five were known
// before it.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/handlers/case_table.hpp"

namespace nimbrel::handlers {

// Holders a blob may have before a requester is sent to them instead.
inline constexpr std::uint32_t kDownstreamHolderLimit = 5;

boost::asio::awaitable<void> serve_post_fetch(RequestCall call);
boost::asio::awaitable<void> serve_blob_request(RequestCall call);

}  // namespace nimbrel::handlers
