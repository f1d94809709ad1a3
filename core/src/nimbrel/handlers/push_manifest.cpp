/*
 * Applies a pushed batch of manifests in stages. The clock and the pool are copied out under the
 * manager's lock, then one transaction filters the entries and writes those that pass. On the same
 * database handle the kept entries yield forward targets and a list of posts to fetch. A second,
 * short lock turns the targets into connection copies, and the sends run after it is released. The
 * stages share pointers into the payload, so the caller must keep it alive until the coroutine
 * ends.
 */
#include "nimbrel/handlers/push_manifest.hpp"

#include <exception>
#include <optional>
#include <set>
#include <string>

#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/handlers/push_send.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("handlers"); }

// The manifest held for the file, when its text reads as one.
std::optional<types::AuthorManifest> held_manifest(storage::Storage& db, const types::BlobId& cid) {
    try {
        auto text = db.get_cdn_manifest(cid);
        if (!text) return std::nullopt;
        auto stored = storage::read_stored_manifest(*text);
        if (!stored) return std::nullopt;
        return stored->author_manifest();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool keep_entry(storage::Storage& db, const protocol::ManifestPushEntry& entry) {
    const auto& incoming = entry.manifest.author_manifest;
    if (!crypto::verify_manifest_signature(incoming)) return false;
    if (auto held = held_manifest(db, entry.cid)) {
        // With a held time of 1000, an incoming 1000 stops here and 1001 goes on to the author
        // check.
        if (held->updated_at >= incoming.updated_at) return false;
        // Another key cannot take over a file's manifest by signing a newer one.
        if (held->author != incoming.author) return false;
    }
    try {
        if (auto post = db.get_post(incoming.post_id); post && post->author != incoming.author) return false;
    } catch (const std::exception&) {
    }
    return true;
}

void add_candidates(storage::Storage& db, const types::AuthorManifest& manifest, FetchList& fetch) {
    // The order decides what the cap cuts off: the manifest's own post, then the previous ones,
    // then the following ones. With 6 previous and 5 following, none held and an empty list, the
    // last 2 following posts are left out.
    std::vector<types::PostId> candidates{manifest.post_id};
    for (const auto& e : manifest.previous_posts) candidates.push_back(e.post_id);
    for (const auto& e : manifest.following_posts) candidates.push_back(e.post_id);
    for (const auto& id : candidates) {
        // The list is shared by all manifests of the push, so 8 posts from earlier ones leave room
        // for 2 here.
        if (fetch.size() >= kMaxFetchPosts) return;
        bool held = false;
        try {
            held = db.get_post(id).has_value();
        } catch (const std::exception&) {
        }
        if (!held) fetch.emplace_back(id, manifest.author);
    }
}

}  // namespace

asio::awaitable<ManifestPushOutcome> handle_manifest_push(const connection::ManagerHandle& manager,
                                                          const types::NodeId& sender,
                                                          const protocol::ManifestPushPayload& payload) {
    ManifestPushOutcome outcome;
    // Holds connection copies and encoded bytes, so that sending needs no lock.
    std::vector<std::pair<transport::Connection, std::string>> forwards;
    std::shared_ptr<runtime::Clock> clock;
    std::shared_ptr<storage::StoragePool> pool;
    {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        clock = m->clock;
        pool = m->storage;
    }
    // The database work runs without the manager's lock, in one transaction;
    // each file once, and no more files than a push may name.
    std::vector<std::pair<types::NodeId, const protocol::ManifestPushEntry*>> to_forward;
    if (pool) {
        auto getting = pool->get();
        auto db = co_await std::move(getting);
        std::vector<const protocol::ManifestPushEntry*> kept;
        std::set<types::BlobId> seen;
        auto store_all = [&] {
            for (const auto& entry : payload.manifests) {
                if (seen.size() == kMaxManifestsPerPush) break;
                // The id is recorded before the entry is checked, so a refused entry counts
                // towards the limit too and a later entry for the same file is skipped.
                if (!seen.insert(entry.cid).second) continue;
                if (!keep_entry(*db, entry)) continue;
                std::string text;
                try {
                    text = json::write(entry.manifest);
                } catch (const std::exception&) {
                    continue;
                }
                const auto& am = entry.manifest.author_manifest;
                try {
                    db->store_cdn_manifest(entry.cid, text, am.author, am.updated_at);
                } catch (const std::exception&) {
                }
                try {
                    db->touch_file_holder(entry.cid, sender, {}, storage::HolderDirection::Received);
                } catch (const std::exception&) {
                }
                kept.push_back(&entry);
            }
        };
        try {
            db->transaction(store_all);
        } catch (const std::exception& e) {
            log()->debug("Manifest push not stored peer={} error={}", types::id_to_hex(sender), e.what());
            // The transaction failed as a whole, so nothing of this push may be counted, forwarded
            // or fetched.
            kept.clear();
        }
        outcome.stored = kept.size();
        for (const auto* entry : kept) {
            std::vector<storage::FileHolder> holders;
            try {
                holders = db->get_file_holders(entry->cid);
            } catch (const std::exception&) {
            }
            for (const auto& h : holders) {
                // The sender was recorded as a holder just above, so without this test its own
                // manifest could go back to it.
                if (h.peer != sender) to_forward.emplace_back(h.peer, entry);
            }
        }
        // If the followed authors cannot be read the set stays empty, and no post is fetched.
        std::set<types::NodeId> follows;
        try {
            for (const auto& id : storage::list_followed_authors(db->db())) follows.insert(id);
        } catch (const std::exception&) {
        }
        for (const auto* entry : kept) {
            if (outcome.fetch.size() >= kMaxFetchPosts) break;
            const auto& am = entry->manifest.author_manifest;
            if (follows.count(am.author) == 0) continue;
            add_candidates(*db, am, outcome.fetch);
        }
    }
    if (!to_forward.empty()) {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        for (const auto& target : to_forward) {
            auto it = m->connections.find(target.first);
            if (it == m->connections.end()) continue;
            forwards.emplace_back(it->second.conn,
                                  protocol::encode_payload(protocol::ManifestPushPayload{{*target.second}}));
        }
    }
    // Counted before sending: three holders of which two are connected give 2, even if a send then
    // fails.
    outcome.relayed = forwards.size();
    // The sends run one after another and their results are dropped, so the caller gets the
    // outcome, with its fetch list, only once the last has ended.
    for (const auto& forward : forwards) {
        auto sending = send_push(*clock, forward.first, protocol::MessageType::ManifestPush, forward.second);
        co_await std::move(sending);
    }
    log()->debug("Received manifest push peer={} stored={} relayed={}", types::id_to_hex(sender), outcome.stored,
                 outcome.relayed);
    co_return outcome;
}

}  // namespace nimbrel::handlers
