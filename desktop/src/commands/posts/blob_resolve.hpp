// The plain bytes of a post's attachment for the media commands: the local
// file (opened for the post's audience when a post id is given), else the
// node's search of other nodes, read back through the post so that
// decryption applies. Without a post id only the local file is read, as
// stored.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {
class Node;
}

namespace nimbrel::desktop::commands::posts {

// Fails with "blob not found", the hexadecimal decoder's message, "bad
// post_id", or the outermost message of a read, fetch or decryption error.
boost::asio::awaitable<crypto::Bytes> resolve_blob_data(node::Node& node, types::BlobId cid,
                                                        std::optional<std::string> post_id_hex);

// The blob id of `cid_hex`: the decoder's message, or "CID must be 32 bytes".
types::BlobId parse_cid(const std::string& cid_hex);

}  // namespace nimbrel::desktop::commands::posts
