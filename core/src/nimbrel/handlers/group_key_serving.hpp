// Handing a circle member its own wrapped copy of the circle's group key.
// Only a circle that one of this installation's identities administers is
// answered with a key, and only to a member of it; everyone else learns the
// current epoch and public key (or nothing, for a group not administered
// here) with no key.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/handlers/case_table.hpp"

namespace nimbrel::handlers {

// `identity_seed` is the secret of the node's own id (the manager's
// our_node_id), shared and not copied; a posting identity's comes from its
// stored record, and every copy made here is wiped when the answer is built.
boost::asio::awaitable<void> serve_group_key_request(RequestCall call,
                                                     std::shared_ptr<const crypto::Seed> identity_seed);

}  // namespace nimbrel::handlers
