/*
 * Creates a circle and gives it its first group key. The circle row is written first, then a new
 * key pair is made and stored with its seed and our own wrapped copy, then each other member gets
 * a copy. Members whose copy was stored are addressed together in one distribution post, which is
 * stored and then announced through the neighbour manifests. The circle's lock is held from before
 * the first key write to the end, while database connections are taken only for the blocks that
 * need them.
 */
#include "nimbrel/node/circles/create_circle.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/group_key_distribution/distribution.hpp"
#include "nimbrel/node/circles/circle_lock.hpp"
#include "nimbrel/node/neighbor_manifests.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {
auto log() { return util::logger("node"); }
}  // namespace

asio::awaitable<CreatedGroupKey> create_group_key_inner(Node& node, std::string circle_name,
                                                        std::optional<types::PostId> canonical_root) {
    crypto::GroupKeypair pair = crypto::generate_group_keypair();
    // The raw seed exists twice, here and as the storage copy below; each has its own guard so
    // that both are cleared on every exit.
    crypto::Wiped wipe_seed(pair.seed);
    CreatedGroupKey created;
    types::GroupKeyRecord& record = created.record;
    // The group id is computed from the public key, so a new key pair also means a new group id.
    record.group_id = crypto::compute_group_id(pair.public_key);
    record.circle_name = circle_name;
    // Numbering starts at 1 for a new key; the seed and every member copy below are stored under
    // this same epoch.
    record.epoch = 1;
    std::copy(pair.public_key.begin(), pair.public_key.end(), record.group_public_key.begin());
    record.admin = node.node_id;
    record.created_at = static_cast<std::int64_t>(node.clock->now_ms());
    record.canonical_root_post_id = canonical_root;

    // A rotation of the same circle never interleaves with the new key.
    auto locking = circles::circle_lock(node.node_id, circle_name)->lock();
    // Taken before any database connection and held until the coroutine ends, the distribution
    // post included. The mutex outlives the temporary pointer it was reached through, because the
    // lock table keeps its own reference.
    auto lock = co_await std::move(locking);
    storage::GroupSeed seed{};
    std::copy(pair.seed.begin(), pair.seed.end(), seed.begin());
    crypto::Wiped wipe_stored(seed);
    std::vector<types::NodeId> members;
    // The members that hold a key now; the distribution is addressed to
    // them, since one id that is no public key would fail it for all.
    std::vector<types::NodeId> keyed;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // The key, its seed and our own copy stand or fall together.
        db->transaction([&] {
            db->create_group_key(record, seed);
            db->store_group_seed(record.group_id, record.epoch, seed);
            types::GroupMemberKey own;
            own.member = node.node_id;
            own.epoch = record.epoch;
            // Our own copy is wrapped like a member's: the default posting secret on the sending
            // side, the network id as recipient.
            own.wrapped_group_key = crypto::wrap_group_key_for_member(node.default_posting_secret, node.node_id,
                                                                      pair.seed);
            db->store_group_member_key(record.group_id, own);
        });
        members = db->get_circle_members(circle_name);
        // Our own copy is already stored, so our id is taken out and neither wrapped again nor
        // addressed in the post.
        members.erase(std::remove(members.begin(), members.end(), node.node_id), members.end());
        for (const auto& member : members) {
            try {
                // One transaction per member, so a throw undoes that member's row only and leaves
                // the key and the earlier members alone.
                db->transaction([&] {
                    types::GroupMemberKey key;
                    key.member = member;
                    key.epoch = record.epoch;
                    key.wrapped_group_key =
                        crypto::wrap_group_key_for_member(node.default_posting_secret, member, pair.seed);
                    db->store_group_member_key(record.group_id, key);
                });
                // Reached only after the member's transaction has gone through. With members A, B,
                // C and a failure for B, `keyed` holds A and C.
                keyed.push_back(member);
            } catch (const std::exception&) {
                // A member without a usable key gets none; the others go on.
            }
        }
    }

    // With no keyed member there is nobody to address, so no post is built and `distribution_post`
    // stays unset.
    if (!keyed.empty()) {
        std::optional<group_key_distribution::DistributionPost> built;
        try {
            built = group_key_distribution::build_distribution_post(node.default_posting_id,
                                                                    node.default_posting_secret, record, pair.seed,
                                                                    keyed);
        } catch (const std::exception& e) {
            // The key and the member copies are already stored, so a failed build is logged and
            // the new key is still returned.
            log()->warn("failed to build key-distribution post error={}", e.what());
        }
        if (built) {
            {
                auto getting = node.storage->get();
                auto db = co_await std::move(getting);
                // Stored before the manifests are updated, since they refer to the post by its id
                // and time.
                db->store_post_with_intent(built->post_id, built->post, built->visibility,
                                           types::VisibilityIntent{types::VisibilityIntent::GroupKeyDistribute{}});
            }
            auto updating = update_neighbor_manifests_as(node, node.default_posting_id, node.default_posting_secret,
                                                         built->post_id, built->post.timestamp_ms);
            co_await std::move(updating);
            // Set only once the post is stored and the manifest update has returned, so a value
            // here means both steps were completed.
            created.distribution_post = built->post_id;
        }
    }
    log()->info("Created group key for circle circle={} group_id={}", circle_name,
                types::id_to_hex(record.group_id));
    co_return created;
}

asio::awaitable<CreatedGroupKey> create_circle(Node& node, std::string name) {
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // If this throws, no key is made. The connection is let go at the end of the block, before
        // the key step asks the pool for its own.
        db->create_circle(name);
    }
    // A circle created this way has no canonical root post.
    auto creating = create_group_key_inner(node, std::move(name), std::nullopt);
    co_return co_await std::move(creating);
}

}  // namespace nimbrel::node
