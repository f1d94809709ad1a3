/*
 * Deletes a post by publishing a signed control post that names it, instead of just dropping rows.
 * The target's author must be a held persona, because that persona's seed signs the control post.
 * Database changes commit together, then the blob files are removed, and finally the persona's
 * neighbouring manifests are updated to take in the control post. The list of removed blob ids
 * carries the outcome of the transaction to the file step.
 */
#include "nimbrel/node/post_delete.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/control/control_op.hpp"
#include "nimbrel/control/intake.hpp"
#include "nimbrel/node/neighbor_manifests.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {
auto log() { return util::logger("node"); }
}  // namespace

asio::awaitable<DeletedPost> delete_post(Node& node, types::PostId target) {
    std::optional<types::PostingIdentity> persona;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        auto post = db->get_post(target);
        if (!post) throw Error("post not found");
        persona = db->get_posting_identity(post->author);
        if (!persona) throw Error("cannot delete: not authored by a persona on this device");
    }
    // The seed is needed twice, for signing the control post and for the manifest updates at the
    // end, so this copy lives until the function exits and is then wiped.
    crypto::Seed seed = persona->secret_seed;
    crypto::wipe(persona->secret_seed);
    crypto::Wiped wipe_seed(seed);
    const types::Post control = control::build_delete_control_post(persona->node_id, seed, target);
    const types::PostId control_id = content::compute_post_id(control);
    const types::VisibilityIntent intent{types::VisibilityIntent::Control{}};

    std::vector<types::BlobId> removed;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        db->transaction([&] {
            removed = db->delete_blobs_for_post(target);
            for (const auto& cid : removed) {
                // A failed cleanup for one blob is ignored, so it neither stops the others nor
                // rolls back the deletion.
                try {
                    db->cleanup_cdn_for_blob(cid);
                } catch (const std::exception&) {
                }
            }
            db->store_post_with_intent(control_id, control, types::PostVisibility{types::PostVisibility::Public{}},
                                       intent);
            // An exception from here leaves the transaction, undoing the stored control post and
            // the removed blob rows with it.
            control::apply_control_post_if_applicable(*db, control, intent);
        });
    }
    // A file that cannot be deleted is only logged, because its row is already gone. It still
    // counts in blobs_removed, which is the number of rows removed.
    for (const auto& cid : removed) {
        try {
            node.blob_store->delete_blob(cid);
        } catch (const std::exception& e) {
            log()->warn("Failed to delete blob file cid={} error={}", types::id_to_hex(cid), e.what());
        }
    }

    // The control post joins the persona's chain under its own id and timestamp, not those of the
    // deleted post.
    auto updating = update_neighbor_manifests_as(node, persona->node_id, seed, control_id, control.timestamp_ms);
    co_await std::move(updating);
    log()->info("Deleted post via control post post_id={} control_post_id={} blobs_removed={}",
                types::id_to_hex(target), types::id_to_hex(control_id), removed.size());
    co_return DeletedPost{control_id, removed.size()};
}

}  // namespace nimbrel::node
