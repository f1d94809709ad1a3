// The record pushes. The manager is locked only to copy out the store: what
// a message asks for is checked first (signatures included), then written in
// one transaction on one connection, so that a long list holds up neither
// the other handlers nor the actor, and costs one commit.
#include "nimbrel/handlers/push_records.hpp"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {

template <class F>
void quietly(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

struct Stores {
    std::shared_ptr<storage::StoragePool> pool;
    std::shared_ptr<blob::BlobStore> blobs;
};

asio::awaitable<Stores> stores_of(const connection::ManagerHandle& manager) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    if (!m->storage) throw Error("no database");
    co_return Stores{m->storage, m->blob_store};
}

}  // namespace

asio::awaitable<void> handle_profile_update(const connection::ManagerHandle& manager, const types::NodeId& sender,
                                            const protocol::ProfileUpdatePayload& payload) {
    // Of the sender's own profiles the newest counts (the last of equal
    // times), as if each had been offered in turn; copies cost nothing.
    const types::PublicProfile* newest = nullptr;
    for (const auto& profile : payload.profiles) {
        if (profile.node_id != sender) continue;
        if (!newest || profile.updated_at >= newest->updated_at) newest = &profile;
    }
    if (!newest) co_return;
    auto finding = stores_of(manager);
    const Stores stores = co_await std::move(finding);
    auto getting = stores.pool->get();
    auto db = co_await std::move(getting);
    quietly([&] { db->store_profile(*newest); });
}

asio::awaitable<void> handle_delete_records(const connection::ManagerHandle& manager, const types::NodeId& sender,
                                            const protocol::DeleteRecordPayload& payload) {
    (void)sender;  // the signature, not the sender, says who deletes
    // Each (post, signer) once, and only records whose signature verifies.
    std::vector<const types::DeleteRecord*> verified;
    std::set<std::pair<types::PostId, types::NodeId>> seen;
    for (const auto& record : payload.records) {
        if (seen.size() == kMaxDeleteRecordsPerPush) break;
        if (!seen.emplace(record.post_id, record.author).second) continue;
        if (!crypto::verify_delete_signature(record.author, record.post_id, record.signature)) continue;
        verified.push_back(&record);
    }
    if (verified.empty()) co_return;
    auto finding = stores_of(manager);
    const Stores stores = co_await std::move(finding);
    std::vector<types::BlobId> unlisted;
    {
        auto getting = stores.pool->get();
        auto db = co_await std::move(getting);
        quietly([&] {
            db->db().transaction([&] {
                for (const auto* record : verified) {
                    // One record's failure undoes only that record.
                    quietly([&] {
                        db->db().transaction([&] {
                            using Stored = storage::PostStore::DeleteStored;
                            // A record by anyone but the stored post's author deletes nothing.
                            if (db->store_delete(*record) == Stored::refused) return;
                            if (!db->apply_delete(*record)) return;
                            for (const auto& cid : db->delete_blobs_for_post(record->post_id)) {
                                db->cleanup_cdn_for_blob(cid);
                                unlisted.push_back(cid);
                            }
                        });
                    });
                }
            });
        });
    }
    // Files go only once their rows' removal is committed.
    if (!stores.blobs) co_return;
    for (const auto& cid : unlisted) quietly([&] { stores.blobs->delete_blob(cid); });
}

asio::awaitable<void> handle_visibility_updates(const connection::ManagerHandle& manager, const types::NodeId& sender,
                                                const protocol::VisibilityUpdatePayload& payload) {
    // The last update of each post counts.
    std::map<types::PostId, const types::VisibilityUpdate*> latest;
    for (const auto& update : payload.updates) {
        if (update.author != sender) continue;
        if (latest.size() == kMaxVisibilityUpdatesPerPush && latest.count(update.post_id) == 0) continue;
        latest[update.post_id] = &update;
    }
    if (latest.empty()) co_return;
    auto finding = stores_of(manager);
    const Stores stores = co_await std::move(finding);
    auto getting = stores.pool->get();
    auto db = co_await std::move(getting);
    db->db().transaction([&] {
        for (const auto& entry : latest) {
            const auto& post_id = entry.first;
            const auto& update = entry.second;
            const auto post = db->get_post(post_id);  // a failed read ends the case
            if (!post || post->author != update->author) continue;
            quietly([&] { db->update_post_visibility(post_id, update->visibility); });
        }
    });
}

}  // namespace nimbrel::handlers
