// Fetching one attachment blob from one named peer and filing it: the file,
// its row, the peer's manifest for it when that manifest may be trusted, and
// the peer as a holder of the blob. The fallback search uses the filing step
// for what its lateral sources deliver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::storage {
class Storage;
}

namespace nimbrel::node {

class Node;

// Addresses of a holder taken from one manifest.
inline constexpr std::size_t kMaxHolderAddresses = 16;

// A blob on disk is returned as it is (no request, no database access).
// Otherwise the peer is asked; bytes that hash to `cid` are stored, recorded
// and returned, none when the peer has no such blob. Errors of the local
// read, the request, the file write and the blob record end the call.
boost::asio::awaitable<std::optional<crypto::Bytes>> fetch_blob_from_peer(Node& node, types::BlobId cid,
                                                                          types::NodeId peer, types::PostId post_id,
                                                                          types::NodeId author, std::string mime_type,
                                                                          std::uint64_t created_at);

// How fetched bytes are filed: whose holder row, and whether the manifest's
// host addresses go with it.
struct FetchedFrom {
    types::NodeId peer{};
    types::PostId post_id{};
    types::NodeId author{};
    std::string mime_type;
    std::uint64_t created_at = 0;
    bool keep_host_addresses = true;
};

// Writes verified bytes and records them; fails with the file system's or
// the database's text (a written file stays when the record fails).
boost::asio::awaitable<void> file_fetched_blob(Node& node, types::BlobId cid, const crypto::Bytes& bytes,
                                               const protocol::BlobResponsePayload& response, FetchedFrom from);

// Stores a peer's manifest of `cid` only when it verifies, names `author`
// as its author and is not older than the manifest held; true when stored.
// Never fails.
bool store_peer_manifest(storage::Storage& db, const types::BlobId& cid, const types::CdnManifest& manifest,
                         const types::NodeId& author);

}  // namespace nimbrel::node
