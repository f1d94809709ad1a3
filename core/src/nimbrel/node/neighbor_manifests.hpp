// The author's chain of manifests kept current after each new post: older
// manifests get the post appended to their following posts and are signed
// again, and every manifest of the author goes to the recent holders of its
// blob. Stored manifests come as bare author manifests or as the manifests
// peers hand on; both are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/manifest.hpp"

namespace nimbrel::storage {
class Storage;
}

namespace nimbrel::node {

class Node;

inline constexpr std::size_t kMaxFollowingPosts = 10;

// The stored text of a manifest with the new post appended and signed
// again under `seed`, in the shape it was stored in; empty when the text is
// no manifest of `author`, was created at or after `time_ms`, already lists
// the post or lists 10 following posts.
std::string appended_manifest_text(const std::string& stored_text, const types::NodeId& author,
                                   const crypto::Seed& seed, const types::PostId& new_post, std::uint64_t time_ms);

// The re-signed texts of the author's stored manifests that take the new
// post (blob id and text), read on `db`; fails only when the manifests
// cannot be read.
std::vector<std::pair<types::BlobId, std::string>> neighbor_manifest_updates(storage::Storage& db,
                                                                             const types::NodeId& author,
                                                                             const crypto::Seed& seed,
                                                                             const types::PostId& new_post,
                                                                             std::uint64_t time_ms);

// Stores them on `db` in one transaction; one that cannot be stored is
// passed over. Never fails.
void store_neighbor_manifest_updates(storage::Storage& db, const types::NodeId& author, std::uint64_t time_ms,
                                     const std::vector<std::pair<types::BlobId, std::string>>& updates);

// Appends the new post to the author's older manifests and signs them
// again. Never fails: a failed read of the manifests is logged, a manifest
// that does not read or cannot be stored is passed over.
boost::asio::awaitable<void> update_neighbor_manifests_as(Node& node, types::NodeId author, crypto::Seed seed,
                                                          types::PostId new_post, std::uint64_t time_ms);

// Every stored manifest of the author, as this node hands it on, to the up
// to 5 latest holders of its blob, one after the other; a holder reached is
// recorded as sent to, one that could not be reached is not tried again in
// the same run. Never fails; the number of messages sent.
boost::asio::awaitable<std::size_t> push_author_manifests(Node& node, types::NodeId author);

}  // namespace nimbrel::node
