/*
 * Turns one peer's reply for a blob into local state, in the order file, blob row, manifest,
 * holder row. fetch_blob_from_peer makes the request and lends the reply to file_fetched_blob,
 * which calls store_peer_manifest on the connection that recorded the blob. The file and the blob
 * row must succeed; a rejected manifest or a failed holder row leaves the call successful.
 */
#include "nimbrel/node/blob_from_peer.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/blob_fetch.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

bool store_peer_manifest(storage::Storage& db, const types::BlobId& cid, const types::CdnManifest& manifest,
                         const types::NodeId& author) {
    const auto& signed_part = manifest.author_manifest;
    if (signed_part.author != author) return false;
    if (!crypto::verify_manifest_signature(signed_part)) return false;
    try {
        if (auto held_text = db.get_cdn_manifest(cid)) {
            if (auto held = storage::read_stored_manifest(*held_text)) {
                // Only a strictly newer held manifest wins: a new one of time 500 replaces a held
                // 400 or 500 and gives way to 501. A held text that read_stored_manifest cannot
                // read blocks nothing.
                if (held->author_manifest().updated_at > signed_part.updated_at) return false;
            }
        }
        std::string text;
        try {
            text = json::write(manifest);
        } catch (const std::exception&) {
            // A manifest that cannot be written as JSON still gets its row, with empty text beside
            // its author and time.
            text.clear();
        }
        db.store_cdn_manifest(cid, text, signed_part.author, signed_part.updated_at);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

asio::awaitable<void> file_fetched_blob(Node& node, types::BlobId cid, const crypto::Bytes& bytes,
                                        const protocol::BlobResponsePayload& response, FetchedFrom from) {
    network::store_verified_blob(*node.blob_store, cid, bytes);
    // The connection is taken after the file write, so a failed write ends the call without
    // touching the database.
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    db->record_blob(cid, from.post_id, from.author, bytes.size(), from.mime_type, from.created_at);
    if (response.manifest) store_peer_manifest(*db, cid, *response.manifest, from.author);
    // A peer speaks only for its own addresses: a manifest naming another
    // host gives the holder row none.
    std::vector<std::string> addresses;
    if (from.keep_host_addresses && response.manifest && response.manifest->host == from.peer) {
        const auto& given = response.manifest->host_addresses;
        // min keeps the end iterator inside the list: of 20 addresses the first 16 are taken, of 3
        // all 3.
        addresses.assign(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(given.size(), kMaxHolderAddresses)));
    }
    try {
        db->touch_file_holder(cid, from.peer, addresses, storage::HolderDirection::Received);
    } catch (const std::exception&) {
    }
}

asio::awaitable<std::optional<crypto::Bytes>> fetch_blob_from_peer(Node& node, types::BlobId cid, types::NodeId peer,
                                                                   types::PostId post_id, types::NodeId author,
                                                                   std::string mime_type, std::uint64_t created_at) {
    if (auto local = node.blob_store->get(cid)) co_return local;
    auto fetching = network::fetch_blob_full(*node.network, cid, peer);
    auto fetched = co_await std::move(fetching);
    if (!fetched.bytes) co_return std::nullopt;
    // The filing coroutine only borrows the bytes, so they may be moved out to the caller no
    // earlier than after its await.
    auto filing = file_fetched_blob(node, cid, *fetched.bytes, fetched.response,
                                    FetchedFrom{peer, post_id, author, std::move(mime_type), created_at, true});
    co_await std::move(filing);
    co_return std::move(fetched.bytes);
}

}  // namespace nimbrel::node
