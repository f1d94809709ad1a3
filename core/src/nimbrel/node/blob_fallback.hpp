// The search for an attachment blob that is not on disk: one source at a
// time, in a fixed order (known holders of the blob, then of its post;
// lateral sources; replica peers of the last hour; the author; the
// redirects the lateral sources named), each list read from the database
// when its step begins. A peer listed by two steps is asked in both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// Replica confirmations younger than this name replica peers.
inline constexpr std::uint64_t kReplicaPeerMaxAgeMs = 3'600'000;
// Redirect entries taken from one reply, and in one search.
inline constexpr std::size_t kMaxRedirectsPerReply = 10;
inline constexpr std::size_t kMaxRedirectsPerSearch = 20;

// The bytes from disk (their access time renewed) or from the first source
// that delivers; none when no source did. Fails on a local read error, on a
// file write or blob record after a lateral source delivered, and on a
// failed read of the replica peers; every other failure of one source is
// logged and the search goes on.
boost::asio::awaitable<std::optional<crypto::Bytes>> fetch_blob_with_fallback(Node& node, types::BlobId cid,
                                                                              types::PostId post_id,
                                                                              types::NodeId author,
                                                                              std::string mime_type,
                                                                              std::uint64_t created_at);

}  // namespace nimbrel::node
