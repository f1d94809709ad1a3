// Answers to "is yours newer than mine": the stored engagement header of a
// post, and a fresh manifest for a blob whose stored author manifest is
// newer than the requester's copy. Equal is not newer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "nimbrel/handlers/case_table.hpp"

namespace nimbrel::handlers {

// Holds the manager's lock across its storage read, as other users of the
// manager expect the header not to change under them meanwhile.
boost::asio::awaitable<void> serve_blob_header_request(RequestCall call);

// A relayed CDN manifest stored for the blob is never answered here.
boost::asio::awaitable<void> serve_manifest_refresh(RequestCall call);

}  // namespace nimbrel::handlers
