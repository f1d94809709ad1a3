/*
 * Publishes a profile change as a post and returns the profile that results. The avatar id is read
 * first, since the new profile post has to carry it along with the name and bio. The post is then
 * signed, stored and applied in one transaction, and the persona's neighbouring manifests are
 * updated. Last, the profile is read back from the database.
 */
#include "nimbrel/node/profile_post.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/node/neighbor_manifests.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/profile/profile_post.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {
auto log() { return util::logger("node"); }
}  // namespace

asio::awaitable<types::PublicProfile> set_profile(Node& node, std::string display_name, std::string bio) {
    const types::NodeId persona = node.default_posting_id;
    std::optional<types::BlobId> avatar;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        try {
            // No stored profile, or a failed read, means the new profile post is built without an
            // avatar.
            if (auto held = db->get_profile(persona)) avatar = held->avatar_cid;
        } catch (const std::exception&) {
            avatar.reset();
        }
    }
    // A working copy that signs the post and the manifest updates; it is wiped on each way out,
    // while the node keeps its own.
    crypto::Seed seed = node.default_posting_secret;
    crypto::Wiped wipe_seed(seed);
    const types::Post post = profile::build_profile_post(persona, seed, display_name, bio, avatar);
    const types::PostId id = content::compute_post_id(post);
    const types::VisibilityIntent intent{types::VisibilityIntent::Profile{}};
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // Storing and applying succeed or fail together, so an error while applying does not leave
        // the post stored.
        db->transaction([&] {
            db->store_post_with_intent(id, post, types::PostVisibility{types::PostVisibility::Public{}}, intent);
            profile::apply_profile_post_if_applicable(*db, post, intent);
        });
    }
    auto updating = update_neighbor_manifests_as(node, persona, seed, id, post.timestamp_ms);
    co_await std::move(updating);

    std::optional<types::PublicProfile> stored;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // The caller gets what the database holds after applying, not simply the values passed in.
        stored = db->get_profile(persona);
    }
    // With no row to read, the answer is put together from the published values. The strings may
    // be moved from here, as the post was built from them earlier and nothing reads them later.
    if (!stored) {
        stored.emplace();
        stored->node_id = persona;
        stored->display_name = std::move(display_name);
        stored->bio = std::move(bio);
        stored->updated_at = post.timestamp_ms;
        stored->public_visible = true;
        stored->avatar_cid = avatar;
    }
    log()->info("Published profile post posting_id={} profile_post_id={}", types::id_to_hex(persona),
                types::id_to_hex(id));
    co_return std::move(*stored);
}

}  // namespace nimbrel::node
