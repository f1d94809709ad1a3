// Deleting circles, adding and removing members, and the key rotation that
// follows a removal.
#include "nimbrel/node/circles/membership.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/key_agreement.hpp"
#include "nimbrel/group_key_distribution/distribution.hpp"
#include "nimbrel/node/circles/circle_lock.hpp"
#include "nimbrel/node/neighbor_manifests.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/own_ids.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

// Looked up at every call rather than kept in a static, so nothing here depends on the order in
// which globals are set up.
auto log() { return util::logger("node"); }

// Rethrows a cancellation; any other failure is the caller's to drop.
void drop_unless_cancelled(const std::exception& e) {
    // A bare throw passes on the exception now being handled with its full type, so this must be
    // called from inside a catch block. Called elsewhere, it would end the process through
    // std::terminate.
    if (runtime::is_cancellation(e)) throw;
}

// Stores and announces a distribution post made by the default posting identity.
asio::awaitable<void> announce(Node& node, const group_key_distribution::DistributionPost& made) {
    // The id and the seed must belong to the same identity that authored the post, which is the
    // default posting one in both callers of this file.
    auto announcing = update_neighbor_manifests_as(node, node.default_posting_id, node.default_posting_secret,
                                                   made.post_id, made.post.timestamp_ms);
    co_await std::move(announcing);
}

bool store_distribution(storage::Storage& db, const group_key_distribution::DistributionPost& made) {
    // The intent marks the post as a key hand-over and not as ordinary content. A database error
    // passes through: the rotation drops it inside its inner transaction, while add_to_circle lets
    // it reach the caller.
    return db.store_post_with_intent(made.post_id, made.post, made.visibility,
                                     types::VisibilityIntent{types::VisibilityIntent::GroupKeyDistribute{}});
}

// The members whose ids can be wrapped for: curve points of large order.
// The others are reported and left out. Each check is the member's key
// agreement, which the rotation and its distribution post then use again.
std::vector<types::NodeId> wrappable(crypto::KeyAgreements& admin, std::vector<types::NodeId> members,
                                     const std::string& circle) {
    std::vector<types::NodeId> out;
    out.reserve(members.size());
    for (const auto& m : members) {
        // The check runs on the caller's KeyAgreements object, so that object has to be the one
        // later given to the rotation and to the distribution post.
        if (admin.usable(m)) {
            out.push_back(m);
        } else {
            log()->warn("Skipped circle member without a valid key circle={} member={}", circle, types::id_to_hex(m));
        }
    }
    return out;
}

// Must run with the circle's lock held, as rotate_group_key does. The epoch is read here and
// written back much later over another connection, so two rotations side by side could both start
// from the same epoch and overwrite each other's key.
asio::awaitable<void> rotate_locked(Node& node, const std::string& circle_name) {
    std::optional<types::GroupKeyRecord> record;
    std::vector<types::NodeId> members;
    {
        // The block ends before the key work starts, so the connection is not held during it. The
        // record and the member list are copied out for that reason.
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        const auto own = own_ids(*db, node);
        record = db->get_group_key_by_circle(circle_name, own);
        // Without a key administered by one of our own ids there is nothing to rotate, and this
        // counts as success.
        if (!record) co_return;
        members = db->get_circle_members(circle_name);
    }
    // The network id gets a member key even when the circle does not list it. The search keeps it
    // from being added twice.
    if (std::find(members.begin(), members.end(), node.node_id) == members.end()) members.push_back(node.node_id);
    // The rotation wraps the new seed for every member and its distribution
    // post wraps a content key for the same members: one agreement each.
    crypto::KeyAgreements admin(node.default_posting_secret);
    members = wrappable(admin, std::move(members), circle_name);

    crypto::RotatedGroupKey rotated;
    try {
        // The rotation starts from the stored epoch and touches no storage, so a failure here
        // leaves the old epoch as it was.
        rotated = crypto::rotate_group_key(admin, record->epoch, members);
    } catch (const std::exception& e) {
        log()->warn("Failed to rotate group key circle={} error={}", circle_name, e.what());
        throw;
    }
    // Declared as soon as the seed exists, so the guard's destructor runs on each later way out,
    // exceptions and cancellation included.
    const crypto::Wiped wipe_seed(rotated.seed);

    // The post that hands the new seed to the members (the default persona,
    // its author, holds it already).
    std::vector<types::NodeId> recipients;
    for (const auto& key : rotated.member_keys) {
        // With default persona P, network id N and one other member A, the member keys for A, P
        // and N give the recipients A and N. P still keeps its own member key.
        if (key.member != node.default_posting_id) recipients.push_back(key.member);
    }
    std::optional<group_key_distribution::DistributionPost> made;
    // When the persona is the sole holder of the new key there is nobody to tell, and made stays
    // empty.
    if (!recipients.empty()) {
        // The post describes the coming epoch, which is not stored yet, so a copy of the old
        // record gets the new epoch and public key. Its other fields, the group id among them,
        // carry over.
        types::GroupKeyRecord next = *record;
        next.epoch = rotated.epoch;
        next.group_public_key = rotated.public_key;
        try {
            made = group_key_distribution::build_distribution_post(node.default_posting_id, admin, next,
                                                                   rotated.seed, recipients);
        } catch (const std::exception& e) {
            // A post that fails to build does not stop the rotation, which then commits without
            // one. Only a cancellation leaves from here.
            drop_unless_cancelled(e);
            log()->warn("failed to build rotate distribution post error={}", e.what());
        }
    }

    // The new epoch and the post that hands it over are committed together:
    // one commit, and no epoch whose members never get its seed. A post that
    // cannot be stored is rolled back alone; the epoch stands.
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        const types::GroupId group = record->group_id;
        db->transaction([&] {
            // The group row, our seed and the member keys must change together. If one of these
            // writes throws, the whole transaction fails and the previous epoch stays in force.
            db->update_group_epoch(group, rotated.epoch, rotated.public_key, rotated.seed);
            db->store_group_seed(group, rotated.epoch, rotated.seed);
            for (const auto& key : rotated.member_keys) db->store_group_member_key(group, key);
            // This leaves the lambda, not the coroutine, so the key writes above are still
            // committed.
            if (!made) return;
            try {
                // The inner transaction confines a failed post to itself. Its exception has to be
                // caught inside the outer lambda, since one that left it would undo the new epoch
                // too.
                db->transaction([&] { store_distribution(*db, *made); });
            } catch (const std::exception&) {
            }
        });
    }
    if (made) {
        auto announcing = announce(node, *made);
        co_await std::move(announcing);
    }
    log()->info("Rotated group key circle={} epoch={}", circle_name, rotated.epoch);
}

}  // namespace

asio::awaitable<void> delete_circle(Node& node, std::string name) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    const auto own = own_ids(*db, node);
    db->transaction([&] {
        // The ids are gathered first and deleted after the inner block, when the statement is
        // gone, so no rows are removed from the table while it is being read.
        std::vector<types::GroupId> groups;
        {
            auto st = db->db().prepare("SELECT group_id, admin FROM group_keys WHERE circle_name = ?1");
            st.bind(1, name);
            while (st.step()) {
                const auto group = st.blob(0);
                const auto admin = st.blob(1);
                // Both blobs are copied into fixed-size ids below, so a row of another length is
                // passed over instead of being cut or overrunning.
                if (group.size() != 32 || admin.size() != 32) continue;
                types::NodeId admin_id{};
                std::copy(admin.begin(), admin.end(), admin_id.begin());
                // A key of the same circle name that somebody else administers is kept, even
                // though the circle row itself goes.
                if (std::find(own.begin(), own.end(), admin_id) == own.end()) continue;
                types::GroupId id{};
                std::copy(group.begin(), group.end(), id.begin());
                groups.push_back(id);
            }
        }
        for (const auto& g : groups) db->delete_group_key(g);
        db->delete_circle(name);
    });
}

asio::awaitable<void> add_to_circle(Node& node, std::string circle_name, types::NodeId member) {
    {
        // The member row is written before the lock is taken and stands whatever happens later. A
        // rotation that gets the lock first therefore already sees the new member, and this call
        // then hands over the epoch that rotation produced.
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        db->add_circle_member(circle_name, member);
    }

    auto locking = circles::circle_lock(node.node_id, circle_name)->lock();
    // Rotations take the same lock, so the epoch and seed read below cannot be replaced between
    // reading them and storing the wrapped key.
    auto lock = co_await std::move(locking);
    std::optional<group_key_distribution::DistributionPost> made;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        std::optional<types::GroupKeyRecord> record;
        std::optional<storage::GroupSeed> seed;
        try {
            const auto own = own_ids(*db, node);
            record = db->get_group_key_by_circle(circle_name, own);
            if (record) seed = db->get_group_seed(record->group_id, record->epoch);
        } catch (const std::exception& e) {
            drop_unless_cancelled(e);
            // A failed read is treated like a circle without a key of ours: with no seed the call
            // ends quietly below, and the member row remains.
            seed.reset();
        }
        if (!record || !seed) co_return;
        // The seed moves into one guarded variable and the copy in the optional is wiped at once,
        // leaving a single copy here to look after.
        crypto::Seed group_seed = *seed;
        const crypto::Wiped wipe_seed(group_seed);
        crypto::wipe(*seed);

        try {
            auto wrapped = crypto::wrap_group_key_for_member(node.default_posting_secret, member, group_seed);
            db->store_group_member_key(record->group_id, types::GroupMemberKey{member, record->epoch, wrapped});
        } catch (const std::exception& e) {
            // A member key that cannot be wrapped or stored does not prevent the post, which is
            // built separately from the same seed.
            drop_unless_cancelled(e);
        }
        try {
            const std::vector<types::NodeId> to{member};
            made = group_key_distribution::build_distribution_post(node.default_posting_id,
                                                                   node.default_posting_secret, *record, group_seed,
                                                                   to);
        } catch (const std::exception& e) {
            drop_unless_cancelled(e);
            log()->warn("failed to build key-distribution post error={}", e.what());
        }
        if (!made) co_return;
        store_distribution(*db, *made);
    }
    lock.release();
    auto announcing = announce(node, *made);
    co_await std::move(announcing);
}

asio::awaitable<void> remove_from_circle(Node& node, std::string circle_name, types::NodeId member) {
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // The removal comes first because the rotation reads the member list from storage. In the
        // other order the leaving member would be given the new seed.
        db->remove_circle_member(circle_name, member);
    }
    auto rotating = rotate_group_key(node, std::move(circle_name));
    co_await std::move(rotating);
}

asio::awaitable<void> rotate_group_key(Node& node, std::string circle_name) {
    auto locking = circles::circle_lock(node.node_id, circle_name)->lock();
    auto lock = co_await std::move(locking);
    try {
        auto rotating = rotate_locked(node, circle_name);
        co_await std::move(rotating);
    } catch (const std::exception& e) {
        // A cancellation goes on unchanged so that callers can still recognise it. Other errors
        // get the prefix, for example "disk full" becomes "group key rotation failed: disk full".
        if (runtime::is_cancellation(e)) throw;
        throw Error(std::string("group key rotation failed: ") + e.what());
    }
}

}  // namespace nimbrel::node
