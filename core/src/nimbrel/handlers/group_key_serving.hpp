// Handing a circle member its own wrapped copy of the circle's group key.
// Only a circle that one of this installation's identities administers is
// answered with a key, and only to a member of it; everyone else learns the
// current epoch and public key (or nothing, for a group not administered
// here) with no key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/handlers/case_table.hpp"

namespace nimbrel::handlers {

// `identity_seed` is the secret of the node's own id (the manager's
// our_node_id); a posting identity's comes from its stored record.
boost::asio::awaitable<void> serve_group_key_request(RequestCall call, crypto::Seed identity_seed);

}  // namespace nimbrel::handlers
