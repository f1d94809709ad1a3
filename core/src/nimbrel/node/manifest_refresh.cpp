// The manifest refresh cycle's task, pass and per-file exchange.
#include "nimbrel/node/manifest_refresh.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/push.hpp"
#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// The time of the manifest held for the file; 0 when there is none or its
// text reads as no manifest.
std::uint64_t held_time(storage::Storage& db, const types::BlobId& cid) {
    // A failed read counts as 0 as well, so callers get a time to compare and never an exception.
    try {
        auto text = db.get_cdn_manifest(cid);
        if (!text) return 0;
        auto stored = storage::read_stored_manifest(*text);
        return stored ? stored->author_manifest().updated_at : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// Whether the received manifest may replace the one held: the file's row
// names the same author (its row is among that author's) and it is not older.
bool may_replace(storage::Storage& db, const types::BlobId& cid, const types::AuthorManifest& incoming) {
    try {
        bool same_author = false;
        // The signature check sees nothing but the manifest itself, so it cannot tell whether its
        // author is the one stored for this file. This scan can: the file has to be among the rows
        // kept for the author the manifest names.
        for (const auto& row : db.get_manifests_for_author_blobs(incoming.author)) {
            if (row.first == cid) same_author = true;
        }
        if (!same_author) return false;
    } catch (const std::exception&) {
        return false;
    }
    // An equal time passes: with 500 held, an incoming 500 is taken again and 499 is refused.
    return incoming.updated_at >= held_time(db, cid);
}

// Runs until it is cancelled, having no exit of its own. The shared pointer in the coroutine's
// frame keeps the node alive for that long.
asio::awaitable<void> refresh_cycle(std::shared_ptr<Node> node, std::uint64_t period_secs, std::uint64_t max_age_ms) {
    runtime::Interval timer(*node->clock, std::chrono::seconds(period_secs));
    for (;;) {
        auto ticking = timer.tick();
        co_await std::move(ticking);
        try {
            auto passing = run_manifest_refresh(node, max_age_ms);
            co_await std::move(passing);
        } catch (const std::exception& e) {
            // Cancellation has to leave the loop. Any other failure costs the rest of this pass,
            // and the next tick starts a new one.
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Manifest refresh pass failed error={}", e.what());
        }
    }
}

}  // namespace

std::uint64_t manifest_refresh_cutoff(std::uint64_t now_ms, std::uint64_t max_age_ms) {
    // Compared before subtracting because the values are unsigned and would wrap. At now 1000 an
    // age of 400 gives 600, while an age of 1500 gives 0.
    return now_ms > max_age_ms ? now_ms - max_age_ms : 0;
}

asio::awaitable<void> refresh_manifest(std::shared_ptr<Node> node, types::BlobId cid) {
    std::uint64_t known = 0;
    std::vector<storage::FileHolder> holders;
    {
        // The block ends before the peer is asked, so no database connection is held while waiting
        // for the network.
        auto getting = node->storage->get();
        auto db = co_await std::move(getting);
        known = held_time(*db, cid);
        try {
            holders = db->get_file_holders(cid);
        } catch (const std::exception&) {
            holders.clear();
        }
    }
    if (holders.empty()) co_return;
    const types::NodeId upstream = holders.front().peer;

    protocol::ManifestRefreshRequestPayload request;
    request.cid = cid;
    // 0 here tells the holder that no readable manifest is held.
    request.current_updated_at = known;
    std::optional<protocol::ManifestRefreshResponsePayload> reply;
    std::string error;
    try {
        auto asking = network::send_to_peer_bi<protocol::ManifestRefreshResponsePayload>(
            *node->network, upstream, protocol::MessageType::ManifestRefreshRequest, request,
            protocol::MessageType::ManifestRefreshResponse);
        reply = co_await std::move(asking);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        error = e.what();
    }
    // A failed exchange arrives here with an empty reply and the text of its error. The file is
    // given up for this pass; no other holder is tried.
    if (!reply) {
        log()->debug("Manifest refresh from upstream failed cid={} upstream={} error={}", types::id_to_hex(cid),
                     types::id_to_hex(upstream), error);
        co_return;
    }
    // Both are required, as a reply may claim an update and still carry no manifest.
    if (!reply->updated || !reply->manifest) co_return;
    types::CdnManifest manifest = std::move(*reply->manifest);
    // A reference into `manifest`, used until the store below, so `manifest` must not be moved
    // from before then.
    const types::AuthorManifest& am = manifest.author_manifest;
    if (!crypto::verify_manifest_signature(am)) co_return;

    std::string text;
    try {
        text = json::write(manifest);
    } catch (const std::exception&) {
        text.clear();
    }
    {
        auto getting = node->storage->get();
        auto db = co_await std::move(getting);
        // Judged after the exchange, against what is stored by now and not against `known`, which
        // may have aged during the wait. Nothing suspends this coroutine between the check and the
        // store.
        if (!may_replace(*db, cid, am)) co_return;
        try {
            db->store_cdn_manifest(cid, text, am.author, am.updated_at);
        } catch (const std::exception&) {
        }
        try {
            holders = db->get_file_holders(cid);
        } catch (const std::exception&) {
            holders.clear();
        }
    }
    // The list read again serves only to tell whether there is anyone to push to; the push is
    // given the file's id, not these holders.
    if (!holders.empty()) {
        auto pushing = network::push_manifest_to_downstream(*node->network, cid, manifest);
        co_await std::move(pushing);
    }
    log()->debug("Refreshed stale manifest from upstream cid={}", types::id_to_hex(cid));
}

asio::awaitable<void> run_manifest_refresh(std::shared_ptr<Node> node, std::uint64_t max_age_ms) {
    const std::uint64_t cutoff = manifest_refresh_cutoff(node->clock->now_ms(), max_age_ms);
    std::vector<types::BlobId> stale;
    {
        // The list is taken once and the connection given back before the loop, since each refresh
        // takes connections of its own. A failed read leaves an empty list and so an empty pass.
        auto getting = node->storage->get();
        auto db = co_await std::move(getting);
        try {
            stale = db->get_stale_manifest_cids(cutoff);
        } catch (const std::exception&) {
            stale.clear();
        }
    }
    // One file after the other, so a slow holder delays the files behind it.
    for (const auto& cid : stale) {
        auto refreshing = refresh_manifest(node, cid);
        co_await std::move(refreshing);
    }
}

bool start_manifest_refresh_cycle(const std::shared_ptr<Node>& node, std::uint64_t period_secs,
                                  std::uint64_t max_age_ms) {
    // The refresh dereferences the network without a test, so no cycle may start on a node that
    // has none.
    if (!node->network) return false;
    return node->spawn(refresh_cycle(node, std::max<std::uint64_t>(period_secs, 1), max_age_ms));
}

}  // namespace nimbrel::node
