/*
 * Extends an author's earlier manifests with a new post and sends the author's manifests to the
 * peers holding the files. The update reads the stored texts, rebuilds and signs those that accept
 * the post, then stores them in one transaction on the same connection. An empty text is the
 * signal throughout that a manifest stays as it is. The push is a separate step that reads the
 * stored texts afresh, so it has to follow the update to carry the new post.
 */
#include "nimbrel/node/neighbor_manifests.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// The connection goes back to the pool when this returns, so the push that follows does not hold
// one through its network calls.
asio::awaitable<std::vector<std::pair<types::BlobId, std::string>>> author_manifests(Node& node,
                                                                                     types::NodeId author) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    co_return db->get_manifests_for_author_blobs(author);
}

}  // namespace

std::string appended_manifest_text(const std::string& stored_text, const types::NodeId& author,
                                   const crypto::Seed& seed, const types::PostId& new_post, std::uint64_t time_ms) {
    auto stored = storage::read_stored_manifest(stored_text);
    if (!stored) return {};
    // A reference into the stored variant: the edits below change the manifest in place, and a CDN
    // record keeps its other fields when it is written back.
    types::AuthorManifest& m = stored->value.index() == 0 ? std::get<types::AuthorManifest>(stored->value)
                                                          : std::get<types::CdnManifest>(stored->value).author_manifest;
    // Signing another author's manifest with this seed would only break it.
    if (m.author != author) return {};
    // A manifest takes later posts only: with a post at 1000, one created at 999 goes on and one
    // created at 1000 is left alone.
    if (m.created_at >= time_ms) return {};
    // Makes a repeated run harmless, as a post already listed is not added twice.
    if (std::any_of(m.following_posts.begin(), m.following_posts.end(),
                    [&](const types::ManifestEntry& e) { return e.post_id == new_post; })) {
        return {};
    }
    // With 9 entries the post becomes the tenth; with 10 the manifest is full and is not signed
    // again.
    if (m.following_posts.size() >= kMaxFollowingPosts) return {};
    m.following_posts.push_back({new_post, time_ms, true});
    m.updated_at = time_ms;
    // Signed after the entry and the time are set, because a signature made earlier would not
    // match the changed manifest.
    m.signature = crypto::sign_manifest(seed, m);
    try {
        // Writes whichever of the two shapes the text was read as, so the stored form does not
        // change.
        return std::visit([](const auto& v) { return json::write(v); }, stored->value);
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::pair<types::BlobId, std::string>> neighbor_manifest_updates(storage::Storage& db,
                                                                             const types::NodeId& author,
                                                                             const crypto::Seed& seed,
                                                                             const types::PostId& new_post,
                                                                             std::uint64_t time_ms) {
    std::vector<std::pair<types::BlobId, std::string>> updated;
    for (const auto& [cid, text] : db.get_manifests_for_author_blobs(author)) {
        std::string appended = appended_manifest_text(text, author, seed, new_post, time_ms);
        if (!appended.empty()) updated.emplace_back(cid, std::move(appended));
    }
    return updated;
}

void store_neighbor_manifest_updates(storage::Storage& db, const types::NodeId& author, std::uint64_t time_ms,
                                     const std::vector<std::pair<types::BlobId, std::string>>& updates) {
    if (updates.empty()) return;
    // One transaction for all of them: a long chain would otherwise cost
    // one commit per manifest.
    try {
        // The inner catch keeps one failed row from abandoning the rest of the transaction. The
        // outer one takes what the transaction itself throws.
        db.transaction([&] {
            for (const auto& [cid, text] : updates) {
                try {
                    db.store_cdn_manifest(cid, text, author, time_ms);
                } catch (const std::exception&) {
                }
            }
        });
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> update_neighbor_manifests_as(Node& node, types::NodeId author, crypto::Seed seed,
                                                   types::PostId new_post, std::uint64_t time_ms) {
    // The seed came by value and lives in this coroutine's frame; the guard wipes that copy on
    // every way out, the early return included.
    crypto::Wiped wipe_seed(seed);
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    std::vector<std::pair<types::BlobId, std::string>> updates;
    try {
        // Reading and storing share one connection, with no suspension between them in this
        // coroutine.
        updates = neighbor_manifest_updates(*db, author, seed, new_post, time_ms);
    } catch (const std::exception& e) {
        log()->warn("Failed to get manifests for neighbor update: {}", e.what());
        co_return;
    }
    store_neighbor_manifest_updates(*db, author, time_ms, updates);
}

asio::awaitable<std::size_t> push_author_manifests(Node& node, types::NodeId author) {
    std::vector<std::pair<types::BlobId, std::string>> manifests;
    try {
        auto reading = author_manifests(node, author);
        manifests = co_await std::move(reading);
    } catch (const std::exception& e) {
        // Cancellation must reach the caller. Any other failure to read the manifests ends the run
        // with nothing sent.
        if (runtime::is_cancellation(e)) throw;
        co_return 0;
    }
    network::Network& net = *node.network;
    const auto addresses = net.our_addresses();
    std::set<types::NodeId> unreachable;
    std::size_t sent = 0;
    for (const auto& [cid, text] : manifests) {
        auto stored = storage::read_stored_manifest(text);
        if (!stored) continue;
        // Only the author's signed part is carried over. Host and source are filled in anew with
        // this node and its present addresses, whatever the stored record named.
        types::CdnManifest record;
        record.author_manifest = stored->author_manifest();
        record.host = record.source = node.node_id;
        record.host_addresses = record.source_addresses = addresses;
        protocol::ManifestPushPayload payload;
        payload.manifests.push_back({cid, std::move(record)});
        // Encoded once for each manifest and reused for all its holders, as the message is the
        // same for each.
        const auto push = network::EncodedPush::of(protocol::MessageType::ManifestPush, payload);

        std::vector<storage::FileHolder> holders;
        {
            // Scoped so that the connection is released before the slow work of reaching peers.
            auto getting = node.storage->get();
            auto db = co_await std::move(getting);
            try {
                holders = db->get_file_holders(cid);
            } catch (const std::exception&) {
                holders.clear();
            }
        }
        for (const auto& holder : holders) {
            // The set outlives the manifest loop: a peer that holds three files and cannot be
            // reached for the first is skipped for the other two.
            if (unreachable.count(holder.peer) != 0) continue;
            std::optional<transport::Connection> conn;
            try {
                auto connecting = network::get_connection(net, holder.peer);
                conn = co_await std::move(connecting);
            } catch (const std::exception& e) {
                if (runtime::is_cancellation(e)) throw;
                log()->debug("Manifest push holder unreachable peer={} error={}", types::id_to_hex(holder.peer),
                             e.what());
                unreachable.insert(holder.peer);
                continue;
            }
            // A push that fails on an open connection does not mark the peer unreachable, so the
            // next manifest is still tried with it.
            try {
                auto pushing = network::push_on(std::move(*conn), push, net.clock);
                co_await std::move(pushing);
            } catch (const std::exception& e) {
                if (runtime::is_cancellation(e)) throw;
                log()->debug("Manifest push failed peer={} error={}", types::id_to_hex(holder.peer), e.what());
                continue;
            }
            // Counts messages, not peers: a holder that gets two manifests adds 2. A failure to
            // record the holder below does not take the count back.
            ++sent;
            auto getting = node.storage->get();
            auto db = co_await std::move(getting);
            try {
                db->touch_file_holder(cid, holder.peer, holder.addresses, storage::HolderDirection::Sent);
            } catch (const std::exception&) {
            }
        }
    }
    co_return sent;
}

}  // namespace nimbrel::node
