// The plain local read of a blob: its file's bytes exactly as stored (no
// decryption, no network), the access time renewed when there was a file.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// None when this node holds no file for `cid`; fails on a read error. A
// failed access-time update is ignored.
boost::asio::awaitable<std::optional<crypto::Bytes>> get_blob(Node& node, types::BlobId cid);

}  // namespace nimbrel::node
