// Fetching one blob from a peer over a connection the caller already holds
// (a push handler answering the pushing peer, the replication path, or the
// network front after it found a connection). The bytes are handed on only
// when they hash to the id asked for; storing goes through the same check
// once more and the blob store's temporary file and rename, so nothing that
// fails the check, nor a torn write, ever counts as a stored blob.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::blob {
class BlobStore;
}

namespace nimbrel::network {

// The whole exchange: stream, request, reply type and body.
inline constexpr std::chrono::milliseconds kBlobFetchLimit{30'000};

struct FetchedBlob {
    // Present only when the peer had the blob and its bytes hash to the id.
    std::optional<crypto::Bytes> bytes;
    // As received, base64 text included.
    protocol::BlobResponsePayload response;
};

// One BlobRequest on a fresh stream of `conn`; the peer named in a cid
// mismatch is the connection's authenticated peer. Fails with the transport's
// or framing's text, "expected BlobResponse, got <type>", "payload too large:
// N bytes (max 15728640)" (before any body byte is read), "invalid base64 in
// blob response: ...", "blob CID mismatch from peer <hex>" or "blob fetch
// timed out (30s)". A peer without the blob is no error.
boost::asio::awaitable<FetchedBlob> fetch_blob_on(transport::Connection conn, types::BlobId cid,
                                                  std::vector<std::string> requester_addresses,
                                                  std::shared_ptr<runtime::Clock> clock);

// Stores bytes under `cid` only when they hash to it; false when the blob
// was already stored. Fails with "blob does not match its id" (nothing
// written) or the file system's text.
bool store_verified_blob(blob::BlobStore& store, const types::BlobId& cid, std::span<const std::uint8_t> bytes);

// The fetch above, and the bytes stored when the peer had them.
boost::asio::awaitable<FetchedBlob> fetch_and_store_blob_on(transport::Connection conn, types::BlobId cid,
                                                            std::vector<std::string> requester_addresses,
                                                            std::shared_ptr<runtime::Clock> clock,
                                                            std::shared_ptr<blob::BlobStore> store);

}  // namespace nimbrel::network
