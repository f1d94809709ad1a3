#include "nimbrel/handlers/push_records.hpp"

#include <exception>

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

storage::StoragePool& pool_of(connection::ConnectionManager& m) {
    if (!m.storage) throw Error("no database");
    return *m.storage;
}

}  // namespace

asio::awaitable<void> handle_profile_update(const connection::ManagerHandle& manager, const types::NodeId& sender,
                                            const protocol::ProfileUpdatePayload& payload) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    auto getting = pool_of(*m).get();
    auto db = co_await std::move(getting);
    for (const auto& profile : payload.profiles) {
        if (profile.node_id != sender) continue;
        quietly([&] { db->store_profile(profile); });
    }
}

asio::awaitable<void> handle_delete_records(const connection::ManagerHandle& manager, const types::NodeId& sender,
                                            const protocol::DeleteRecordPayload& payload) {
    (void)sender;  // the signature, not the sender, says who deletes
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    auto getting = pool_of(*m).get();
    auto db = co_await std::move(getting);
    for (const auto& record : payload.records) {
        if (!crypto::verify_delete_signature(record.author, record.post_id, record.signature)) continue;
        using Stored = storage::PostStore::DeleteStored;
        Stored stored = Stored::refused;
        try {
            stored = db->store_delete(record);
        } catch (const std::exception&) {
            continue;
        }
        // A record by anyone but the stored post's author deletes nothing.
        if (stored == Stored::refused) continue;
        bool removed = false;
        quietly([&] { removed = db->apply_delete(record); });
        if (!removed) continue;
        std::vector<types::BlobId> blobs;
        try {
            blobs = db->delete_blobs_for_post(record.post_id);
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& cid : blobs) {
            quietly([&] { db->cleanup_cdn_for_blob(cid); });
            if (m->blob_store) quietly([&] { m->blob_store->delete_blob(cid); });
        }
    }
}

asio::awaitable<void> handle_visibility_updates(const connection::ManagerHandle& manager, const types::NodeId& sender,
                                                const protocol::VisibilityUpdatePayload& payload) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    auto getting = pool_of(*m).get();
    auto db = co_await std::move(getting);
    for (const auto& update : payload.updates) {
        if (update.author != sender) continue;
        const auto post = db->get_post(update.post_id);  // a failed read ends the case
        if (!post || post->author != update.author) continue;
        quietly([&] { db->update_post_visibility(update.post_id, update.visibility); });
    }
}

}  // namespace nimbrel::handlers
