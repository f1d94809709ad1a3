// The blob request, its capped reply and the checks on the bytes.
#include "nimbrel/network/blob_fetch.hpp"

#include <utility>

#include <fmt/format.h>

#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/protocol/blob_data.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

// Both arguments are owned by this coroutine, so they stay valid while it runs under
// fetch_blob_on's time limit.
asio::awaitable<protocol::BlobResponsePayload> exchange(transport::Connection conn, protocol::BlobRequestPayload request) {
    auto requesting = connection::open_request(std::move(conn), protocol::MessageType::BlobRequest, std::move(request));
    auto stream = co_await std::move(requesting);
    // The type precedes the body on the stream, so it has to be consumed and checked before the
    // payload is read.
    auto typing = protocol::read_reply_type(*stream.recv, protocol::reply_checks::kBlob);
    co_await std::move(typing);
    // The cap is checked against the announced length before any body byte
    // is read; the receive half is dropped unread past the reply.
    auto reading = protocol::read_payload<protocol::BlobResponsePayload>(*stream.recv, protocol::kBlobFetchResponseCap);
    co_return co_await std::move(reading);
}

}  // namespace

asio::awaitable<FetchedBlob> fetch_blob_on(transport::Connection conn, types::BlobId cid,
                                           std::vector<std::string> requester_addresses,
                                           std::shared_ptr<runtime::Clock> clock) {
    // Read before `conn` is moved into the exchange, since the mismatch error further down still
    // needs the peer's id.
    const types::NodeId peer = conn.remote_node_id();
    protocol::BlobRequestPayload request{cid, std::move(requester_addresses)};
    // The limit covers the network exchange alone; decoding and hashing run after it has ended.
    auto exchanging = runtime::with_timeout(*clock, kBlobFetchLimit, exchange(std::move(conn), std::move(request)),
                                            "blob fetch timed out (30s)");
    FetchedBlob out;
    out.response = co_await std::move(exchanging);
    // A peer without the blob is a normal result: `bytes` stays empty and the response is still
    // handed back, so callers test `bytes` to see whether there is anything to use.
    if (!out.response.found) co_return out;
    auto bytes = protocol::decode_blob_data(out.response.data_b64);
    // The id asked for decides, never the one the reply names.
    if (!blob::verify_blob(cid, bytes)) throw Error(fmt::format("blob CID mismatch from peer {}", types::id_to_hex(peer)));
    out.bytes = std::move(bytes);
    co_return out;
}

bool store_verified_blob(blob::BlobStore& store, const types::BlobId& cid, std::span<const std::uint8_t> bytes) {
    // The check is repeated here because this function can be called with bytes from elsewhere; a
    // mismatch throws before the store is touched.
    if (!blob::verify_blob(cid, bytes)) throw Error("blob does not match its id");
    return store.store(cid, bytes);
}

asio::awaitable<FetchedBlob> fetch_and_store_blob_on(transport::Connection conn, types::BlobId cid,
                                                     std::vector<std::string> requester_addresses,
                                                     std::shared_ptr<runtime::Clock> clock,
                                                     std::shared_ptr<blob::BlobStore> store) {
    // `cid` is copied since it is needed again for storing. The store is held as a shared pointer
    // by value, which keeps it alive while the fetch is suspended.
    auto fetching = fetch_blob_on(std::move(conn), cid, std::move(requester_addresses), std::move(clock));
    auto fetched = co_await std::move(fetching);
    // The returned flag is ignored on purpose of the contract: false means the blob was already
    // stored, which is as good as storing it now.
    if (fetched.bytes) store_verified_blob(*store, cid, *fetched.bytes);
    co_return fetched;
}

}  // namespace nimbrel::network
