/*
 * Looks for one blob's bytes in a fixed order of places and stops at the first that has them: the
 * local store, recorded holders of the blob or its post, lateral sources, replica peers, the
 * author, and last the peers that lateral replies pointed to. Each list of ids is read from
 * storage before its peers are contacted, and peers are asked one at a time. A failed fetch is
 * logged and the search moves on, while cancellation leaves it at once. An empty result means that
 * none of these places gave the bytes.
 */
#include "nimbrel/node/blob_fallback.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/network/blob_fetch.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/blob_from_peer.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;
using types::id_to_hex;

namespace {

auto log() { return util::logger("node"); }

// One try of one peer: the bytes, or none when the peer had nothing or
// failed (its failure logged by `on_error`).
template <class OnError>
asio::awaitable<std::optional<crypto::Bytes>> try_peer(Node& node, const types::BlobId& cid,
                                                       const types::NodeId& peer, const types::PostId& post_id,
                                                       const types::NodeId& author, const std::string& mime_type,
                                                       std::uint64_t created_at, OnError on_error) {
    try {
        auto fetching = fetch_blob_from_peer(node, cid, peer, post_id, author, mime_type, created_at);
        co_return co_await std::move(fetching);
    } catch (const std::exception& e) {
        // Only ordinary failures become an empty result. Cancellation is passed on, or a cancelled
        // search would go on asking the remaining peers.
        if (runtime::is_cancellation(e)) throw;
        on_error(e.what());
    }
    co_return std::nullopt;
}

// Runs the query on a pooled handle and returns its result by value. The handle is gone once this
// coroutine ends, so the search does not hold it while it talks to peers.
template <class Query>
asio::awaitable<std::vector<types::NodeId>> read_ids(Node& node, Query query) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    co_return query(*db);
}

}  // namespace

asio::awaitable<std::optional<crypto::Bytes>> fetch_blob_with_fallback(Node& node, types::BlobId cid,
                                                                       types::PostId post_id, types::NodeId author,
                                                                       std::string mime_type,
                                                                       std::uint64_t created_at) {
    // Local.
    if (auto local = node.blob_store->get(cid)) {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // The blob is already in hand, so a failure to record the access is ignored and does not
        // cost the caller the bytes.
        try {
            db->touch_blob_access(cid);
        } catch (const std::exception&) {
        }
        co_return local;
    }

    // Known holders.
    // Posts are written by personas while peers are reached by network id,
    // so the peers that delivered the post itself follow the blob's own
    // holders: they are where its author's node was last met.
    auto reading_holders = read_ids(node, [&](storage::Storage& db) {
        std::vector<types::NodeId> ids;
        // Each id has its own try, so a failed lookup for the blob still leaves the holders of the
        // post.
        for (const types::Id32& file : {types::Id32(cid), types::Id32(post_id)}) {
            try {
                for (const auto& h : db.get_file_holders(file)) {
                    // The linear search drops repeats and keeps the order: blob holders A and B
                    // with post holders B and C give A, B, C, so B is asked once in this step.
                    if (std::find(ids.begin(), ids.end(), h.peer) == ids.end()) ids.push_back(h.peer);
                }
            } catch (const std::exception&) {
            }
        }
        return ids;
    });
    const auto holders = co_await std::move(reading_holders);
    for (const auto& holder : holders) {
        auto trying = try_peer(node, cid, holder, post_id, author, mime_type, created_at, [](const char* error) {
            log()->warn("blob fetch from known holder failed error={}", error);
        });
        if (auto bytes = co_await std::move(trying)) co_return bytes;
    }

    // Lateral sources: asked directly, their redirects kept for the end.
    std::vector<types::PeerWithAddress> redirects;
    auto reading_lateral = read_ids(node, [&](storage::Storage& db) {
        try {
            return db.get_lateral_blob_sources(author, post_id);
        } catch (const std::exception&) {
            return std::vector<types::NodeId>{};
        }
    });
    const auto lateral = co_await std::move(reading_lateral);
    for (const auto& source : lateral) {
        // The author has a step of its own after the replicas, so it is passed over here.
        if (source == author) continue;
        network::FetchedBlob fetched;
        try {
            auto fetching = network::fetch_blob_full(*node.network, cid, source);
            fetched = co_await std::move(fetching);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->warn("lateral blob fetch failed peer={} error={}", id_to_hex(source), e.what());
            continue;
        }
        if (!fetched.bytes) {
            std::size_t taken = 0;
            for (auto& entry : fetched.response.cdn_redirect_peers) {
                // The count restarts at 0 for each reply, while the list's size spans the whole
                // search. Both are tested before an entry is taken, so neither limit is exceeded.
                if (taken == kMaxRedirectsPerReply || redirects.size() == kMaxRedirectsPerSearch) break;
                ++taken;
                redirects.push_back(std::move(entry));
            }
            continue;
        }
        // This step calls fetch_blob_full directly because it needs the reply's redirects, so it
        // files the blob itself. Filing uses the bytes and must finish before they are moved out
        // below. It stands outside the try, so an error from it ends the search.
        auto filing = file_fetched_blob(node, cid, *fetched.bytes, fetched.response,
                                        FetchedFrom{source, post_id, author, mime_type, created_at, false});
        co_await std::move(filing);
        co_return std::move(fetched.bytes);
    }

    // Replica peers of the last hour; a failed read ends the search.
    auto reading_replicas = read_ids(
        node, [&](storage::Storage& db) { return db.get_replica_peers(post_id, kReplicaPeerMaxAgeMs); });
    const auto replicas = co_await std::move(reading_replicas);
    for (const auto& peer : replicas) {
        auto trying = try_peer(node, cid, peer, post_id, author, mime_type, created_at, [&](const char* error) {
            log()->warn("blob fetch from replica failed peer={} error={}", id_to_hex(peer), error);
        });
        if (auto bytes = co_await std::move(trying)) co_return bytes;
    }

    // The author.
    {
        auto trying = try_peer(node, cid, author, post_id, author, mime_type, created_at, [](const char* error) {
            log()->warn("blob fetch from author failed error={}", error);
        });
        if (auto bytes = co_await std::move(trying)) co_return bytes;
    }

    // Redirects, by node id; never this node itself.
    for (const auto& entry : redirects) {
        const auto peer = types::id_from_hex(entry.n);
        // Text that does not parse as an id is skipped. Only the lateral step adds to this list,
        // so redirects do not lead to further redirects here.
        if (!peer || *peer == node.node_id) continue;
        auto trying = try_peer(node, cid, *peer, post_id, author, mime_type, created_at, [&](const char* error) {
            log()->warn("redirect blob fetch failed peer={} error={}", entry.n, error);
        });
        if (auto bytes = co_await std::move(trying)) co_return bytes;
    }
    co_return std::nullopt;
}

}  // namespace nimbrel::node
